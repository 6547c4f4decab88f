# The rooms of the source tree and, for each, the rooms it may include. Every folder of Sources/
# that holds code is a room, and so is OrvikQuickLook/. A room includes its own headers and those
# of the rooms it names here, and no other; an arrow named here that no include uses any more is
# an error too, so this table is the include graph as it stands. docs/architecture.md shows it.
#
# orvik_room(<room> [<room it may include>...])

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
orvik_room(Orvik/Kit OrvikCore/Database OrvikCore/Foundation)
orvik_room(Orvik/Info OrvikCore/Database OrvikCore/Document OrvikCore/Foundation)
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
  OrvikCore/Plugins/Host OrvikCore/Plugins/Manager OrvikCore/Plugins/Package Orvik/Kit Orvik/Plugins/Common)

# The window's features and the window.
orvik_room(Orvik/Query OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Query Orvik/Kit
  Orvik/Preview)
orvik_room(Orvik/Transfer OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Package
  OrvikCore/Snapshots OrvikCore/Transfer Orvik/Kit)
orvik_room(Orvik/Grid OrvikCore/Database OrvikCore/Plugins/Package Orvik/Kit)
orvik_room(Orvik/Structure OrvikCore/Database OrvikCore/Foundation Orvik/Kit)
orvik_room(Orvik/Workspace OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Snapshots Orvik/Grid Orvik/Info Orvik/Plugins/Apps
  Orvik/Plugins/Automation Orvik/Plugins/History Orvik/Plugins/Inspectors Orvik/Plugins/Jobs Orvik/Plugins/Palette
  Orvik/Plugins/Transfer Orvik/Plugins/Workspaces Orvik/Preview Orvik/Query Orvik/Snapshots Orvik/Structure
  Orvik/Transfer)
orvik_room(Orvik/Window OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Snapshots
  OrvikCore/Transfer Orvik/Grid Orvik/Info Orvik/Kit Orvik/Plugins/Apps Orvik/Plugins/Automation
  Orvik/Plugins/History Orvik/Plugins/Inspectors Orvik/Plugins/Jobs Orvik/Plugins/Palette Orvik/Plugins/Transfer
  Orvik/Plugins/Workspaces Orvik/Preview Orvik/Query Orvik/Snapshots Orvik/Structure Orvik/Transfer
  Orvik/Workspace)
orvik_room(Orvik/Shell OrvikCore/Database OrvikCore/Document OrvikCore/Foundation OrvikCore/Plugins/Host
  OrvikCore/Plugins/Manager OrvikCore/Plugins/Package OrvikCore/Plugins/Runtime OrvikCore/Snapshots OrvikCore/Transfer
  Orvik/Kit Orvik/Plugins/Apps Orvik/Transfer Orvik/Window Orvik/Workspace)
# The program's main function.
orvik_room(Orvik OrvikCore/Foundation OrvikCore/Query OrvikCore/Snapshots OrvikCore/Transfer Orvik/Shell)
