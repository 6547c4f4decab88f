# The rooms of the source tree and the rules of what each may include. Every folder of Sources/
# that holds code is a room (named by its path below Sources/), and so is every folder of
# OrvikQuickLook/, Tests/, Benchmarks/ and Fuzz/ that holds code. A room includes its own headers
# and those of the rooms its rule lets it include, and no other; an arrow named here that no include
# uses any more is an error too. check_includes.py holds the tree's text and what the compiler read
# to it; docs/architecture.md shows it.
#
# orvik_room(<room> [<room it may include>...])
# orvik_tests(<folder of tests> OF <folder of rooms> [<room each of its tests may include>...])
#
# A folder's tests inherit its rules: a room below a folder of tests whose path below it names a
# room below the folder of rooms (Tests/Orvik/Query for Orvik/Query) holds that room's tests. It
# may include that room, every room that room may reach and the rooms its orvik_tests line names
# (the support all the folder's tests share), without naming any; an orvik_room entry of it names
# the rooms it includes besides those, the tests of other rooms among them.

# The core: Qt Core and Gui, never the application.
orvik_room(OrvikCore/Foundation)
orvik_room(OrvikCore/Database OrvikCore/Foundation)
orvik_room(OrvikCore/Preview OrvikCore/Database OrvikCore/Foundation)
orvik_room(OrvikCore/Query OrvikCore/Database OrvikCore/Foundation OrvikCore/Preview)
orvik_room(OrvikCore/Snapshots OrvikCore/Database OrvikCore/Foundation)
orvik_room(OrvikCore/Plugins/Package OrvikCore/Database OrvikCore/Foundation OrvikCore/Preview OrvikCore/Snapshots)
orvik_room(OrvikCore/Plugins/Runtime OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Package)
orvik_room(OrvikCore/Plugins/Host OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Package
  OrvikCore/Plugins/Runtime OrvikCore/Snapshots)
orvik_room(OrvikCore/Plugins/Manager OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Snapshots)
orvik_room(OrvikCore/Transfer OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Package
  OrvikCore/Snapshots)
orvik_room(OrvikCore/Document OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Package OrvikCore/Query)

# The plugin runner: plain C++ and the JavaScript engine, nothing of the program.
orvik_room(OrvikPluginRunner)

# The plain-text summary command.
orvik_room(OrvikQuickLook OrvikCore/Database OrvikCore/Foundation)

# The application.
orvik_room(Orvik/Kit OrvikCore/Database OrvikCore/Document OrvikCore/Foundation)
orvik_room(Orvik/Info OrvikCore/Database OrvikCore/Document OrvikCore/Foundation Orvik/Kit)
orvik_room(Orvik/Snapshots OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Snapshots
  Orvik/Kit)
orvik_room(Orvik/Preview OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Manager
  OrvikCore/Plugins/Package OrvikCore/Preview OrvikCore/Query Orvik/Kit)

# The application's plugin views.
orvik_room(Orvik/Plugins/Common OrvikCore/Foundation OrvikCore/Plugins/Manager OrvikCore/Plugins/Package
  Orvik/Kit)
orvik_room(Orvik/Plugins/History OrvikCore/Database OrvikCore/Document OrvikCore/Foundation
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Snapshots Orvik/Kit)
orvik_room(Orvik/Plugins/Transfer OrvikCore/Database OrvikCore/Document OrvikCore/Foundation
  OrvikCore/Plugins/Host OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Snapshots Orvik/Kit
  Orvik/Plugins/Common)
orvik_room(Orvik/Plugins/Jobs OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Snapshots Orvik/Kit Orvik/Plugins/Common)
orvik_room(Orvik/Plugins/Inspectors OrvikCore/Database OrvikCore/Document OrvikCore/Foundation
  OrvikCore/Plugins/Host OrvikCore/Plugins/Manager OrvikCore/Plugins/Package Orvik/Kit Orvik/Plugins/Common
  Orvik/Preview)
orvik_room(Orvik/Plugins/Apps OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Snapshots Orvik/Kit Orvik/Plugins/Common)
orvik_room(Orvik/Plugins/Automation OrvikCore/Database OrvikCore/Document OrvikCore/Foundation
  OrvikCore/Plugins/Host OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime
  OrvikCore/Snapshots Orvik/Kit Orvik/Plugins/Common Orvik/Plugins/Jobs)
orvik_room(Orvik/Plugins/Workspaces OrvikCore/Database OrvikCore/Document OrvikCore/Foundation
  OrvikCore/Plugins/Host OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Snapshots Orvik/Kit
  Orvik/Plugins/Common Orvik/Plugins/Inspectors Orvik/Plugins/Jobs)
orvik_room(Orvik/Plugins/Palette OrvikCore/Database OrvikCore/Document OrvikCore/Foundation
  OrvikCore/Plugins/Host OrvikCore/Plugins/Manager OrvikCore/Plugins/Package Orvik/Kit Orvik/Plugins/Apps
  Orvik/Plugins/Common Orvik/Plugins/Inspectors Orvik/Plugins/Jobs Orvik/Plugins/Transfer Orvik/Plugins/Workspaces)

# The window's features and the window.
orvik_room(Orvik/Query OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Query Orvik/Kit
  Orvik/Preview)
orvik_room(Orvik/Transfer OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Package
  OrvikCore/Snapshots OrvikCore/Transfer Orvik/Kit)
orvik_room(Orvik/Grid OrvikCore/Database OrvikCore/Plugins/Package Orvik/Kit)
orvik_room(Orvik/Structure OrvikCore/Database OrvikCore/Foundation Orvik/Kit)
orvik_room(Orvik/Workspace OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Package OrvikCore/Snapshots Orvik/Grid Orvik/Info Orvik/Kit Orvik/Plugins/Automation
  Orvik/Plugins/History Orvik/Plugins/Palette Orvik/Preview Orvik/Query Orvik/Snapshots Orvik/Structure
  Orvik/Transfer)
orvik_room(Orvik/Window OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Transfer Orvik/Grid
  Orvik/Kit Orvik/Plugins/Automation Orvik/Query Orvik/Structure Orvik/Transfer Orvik/Workspace)
orvik_room(Orvik/Shell OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Snapshots OrvikCore/Transfer
  Orvik/Kit Orvik/Plugins/Apps Orvik/Transfer Orvik/Window Orvik/Workspace)
# The program's main function.
orvik_room(Orvik OrvikCore/Foundation OrvikCore/Query OrvikCore/Snapshots OrvikCore/Transfer Orvik/Shell)

# The tests' support: what the tests of the core, of the runner and of the application share.
orvik_room(Tests/Support OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime)
orvik_room(Tests/OrvikCore/Plugins/Support OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Snapshots
  Tests/Support)
orvik_room(Tests/PluginRunner/Support)
orvik_room(Tests/Orvik/Support OrvikCore/Database OrvikCore/Foundation Tests/Support)
# What the tests that show a whole window share: the services a test window is made over, the frame
# that shows it, and the look.
orvik_room(Tests/Orvik/WindowSupport OrvikCore/Foundation OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime
  OrvikCore/Snapshots Orvik/Kit Orvik/Shell Tests/Orvik/Support)

# The tests of the core, of the summary command and of the runner.
orvik_tests(Tests/OrvikCore OF OrvikCore Tests/Support Tests/OrvikCore/Plugins/Support)
orvik_tests(Tests/OrvikQuickLook OF OrvikQuickLook Tests/Support)
orvik_tests(Tests/PluginRunner OF OrvikPluginRunner Tests/PluginRunner/Support)
# Tests that drive a room together with rooms it does not reach.
orvik_room(Tests/OrvikCore/Foundation OrvikCore/Database)
orvik_room(Tests/OrvikCore/Database OrvikCore/Query OrvikCore/Snapshots)
orvik_room(Tests/OrvikCore/Plugins/Package OrvikCore/Plugins/Host)
orvik_room(Tests/OrvikCore/Plugins/Runtime OrvikCore/Plugins/Host)
orvik_room(Tests/OrvikCore/Plugins/Host OrvikCore/Document OrvikCore/Query)
orvik_room(Tests/OrvikCore/Document OrvikQuickLook)
orvik_room(Tests/PluginRunner OrvikCore/Plugins/Package)

# The helper programs the core's tests start, the hostile plugins and the plugin tool.
orvik_room(Tests/BackupHelper OrvikCore/Database OrvikCore/Foundation)
orvik_room(Tests/BulkHelper OrvikCore/Foundation OrvikCore/Plugins/Host OrvikCore/Plugins/Package
  OrvikCore/Plugins/Runtime OrvikCore/Snapshots)
orvik_room(Tests/Helpers OrvikCore/Foundation OrvikCore/Plugins/Host OrvikCore/Plugins/Runtime)
orvik_room(Tests/Tools OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Package
  OrvikCore/Plugins/Runtime)
orvik_room(Tests/Hostile OrvikCore/Database OrvikCore/Plugins/Host OrvikCore/Plugins/Package
  OrvikCore/Plugins/Runtime Tests/OrvikCore/Plugins/Support Tests/Support)

# The application's tests, each with the support all of them share.
orvik_tests(Tests/Orvik OF Orvik Tests/Support Tests/Orvik/Support Tests/OrvikCore/Plugins/Support)
# The tests of the document that the window holds.
orvik_room(Tests/Orvik/Document OrvikCore/Document OrvikCore/Foundation Tests/Orvik/Support Tests/Support)
# Tests that drive a room together with rooms it does not reach: other features, the tests of other
# rooms, and the window: its rooms (Orvik/Window, Orvik/Workspace), the shell (Orvik/Shell: frames and
# the look) and the support of the tests that show a whole window (Tests/Orvik/WindowSupport).
orvik_room(Tests/Orvik/Kit Orvik/Shell)
orvik_room(Tests/Orvik/Info Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Snapshots Orvik/Shell Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Preview Orvik/Query Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/History Orvik/Plugins/Transfer Orvik/Window Orvik/Workspace
  Tests/Orvik/Plugins/Common Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Transfer Orvik/Window Orvik/Workspace Tests/Orvik/Plugins/Common
  Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Jobs Orvik/Plugins/History Orvik/Workspace Tests/Orvik/Plugins/Common
  Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Inspectors Orvik/Plugins/Palette Orvik/Shell Orvik/Window Orvik/Workspace
  Tests/Orvik/Plugins/Common Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Apps Orvik/Plugins/Palette Orvik/Window Orvik/Workspace Tests/Orvik/Plugins/Common
  Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Automation Orvik/Plugins/History Orvik/Window Orvik/Workspace
  Tests/Orvik/Plugins/Jobs Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Workspaces Orvik/Plugins/Palette Orvik/Shell Orvik/Window Orvik/Workspace
  Tests/Orvik/Plugins/Common Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Plugins/Palette Orvik/Shell Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Query Orvik/Grid Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Transfer Orvik/Plugins/Automation Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Grid Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Structure Orvik/Window Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Workspace Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Window Orvik/Shell Tests/Orvik/Plugins/Apps Tests/Orvik/Plugins/Common
  Tests/Orvik/Plugins/Workspaces Tests/Orvik/WindowSupport)
orvik_room(Tests/Orvik/Shell Tests/Orvik/WindowSupport)

# The benchmarks and the fuzz targets.
orvik_room(Benchmarks/Micro OrvikCore/Database)
orvik_room(Benchmarks/orvik-bench OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Query
  OrvikCore/Snapshots OrvikCore/Transfer Orvik/Plugins/Inspectors Orvik/Plugins/Jobs Orvik/Plugins/Transfer
  Orvik/Query Orvik/Shell Orvik/Workspace)
orvik_room(Fuzz OrvikCore/Database OrvikCore/Foundation OrvikCore/Plugins/Host OrvikCore/Plugins/Package
  OrvikCore/Plugins/Runtime OrvikCore/Preview OrvikCore/Query OrvikCore/Transfer Tests/Support)
