// Shared helpers of the application tests live beside this file.
