// Enters the runner's sandbox, then tries what the request's "source" names.
int main() { return 1; }
