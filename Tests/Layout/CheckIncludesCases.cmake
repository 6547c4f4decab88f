# The include check refuses each of these changes to the real tree: a row is a file, the line added
# to it (the file need not exist), arrows added to the rooms' table, and a pattern of the refusal.
# Run as: cmake -DROOT=<project source folder> -DWORK=<scratch folder> -P CheckIncludesCases.cmake
cmake_minimum_required(VERSION 3.25)
set(q "\"")
set(cases
  # Query would include Grid, an arrow nobody chose.
  "Sources/Orvik/Query/QueryModel.cpp|#include ${q}Orvik/Grid/DataGrid.h${q}||Orvik/Query may not include Orvik/Grid"
  # Query would include the shell, with the arrow allowed in the table: Shell > Window > Query > Shell.
  "Sources/Orvik/Query/QueryModel.cpp|#include ${q}Orvik/Shell/AppDelegate.h${q}|Orvik/Query>Orvik/Shell|circle: Orvik/[A-Za-z]+ > .*Orvik/Query > Orvik/Shell"
  # Includes as the preprocessor reads them.
  "Sources/Orvik/Query/QueryModel.cpp|    #include ${q}Orvik/Grid/DataGrid.h${q}||Orvik/Query may not include Orvik/Grid"
  "Sources/Orvik/Query/QueryModel.cpp|# include ${q}Orvik/Grid/DataGrid.h${q}||Orvik/Query may not include Orvik/Grid"
  "Sources/Orvik/Query/QueryModel.cpp|#include <Orvik/Grid/DataGrid.h>||Orvik/Query may not include Orvik/Grid"
  "Sources/Orvik/Query/QueryModel.cpp|#include ${q}../Grid/DataGrid.h${q}||Orvik/Query may not include Orvik/Grid"
  "Sources/OrvikCore/Database/SQLText.cpp|#include ${q}OrvikPluginRunner/Engine.h${q}||OrvikCore/Database may not include OrvikPluginRunner"
  # Arrows between rooms that nobody chose.
  "Sources/Orvik/Plugins/Apps/AppCreationModel.cpp|#include ${q}Orvik/Plugins/Jobs/JobModel.h${q}||Orvik/Plugins/Apps may not include Orvik/Plugins/Jobs"
  "Sources/Orvik/Plugins/Automation/AutomationModel.cpp|#include ${q}Orvik/Plugins/Apps/AppCreationModel.h${q}||Orvik/Plugins/Automation may not include Orvik/Plugins/Apps"
  # The core never includes the application.
  "Sources/OrvikCore/Database/SQLText.cpp|#include ${q}Orvik/Kit/Icons.h${q}||\\(core\\) includes the application header"
  # Code outside the rooms.
  "Sources/Orvik/Stray/Stray.cpp|#include <QString>||Stray.cpp is in no room"
  "Sources/Orvik/Plugins/Stray.cpp|#include <QString>||Stray.cpp is in no room"
  # An arrow in the table that no include uses.
  "Sources/Orvik/Query/QueryModel.cpp|#include <QString>|Orvik/Query>Orvik/Grid|Orvik/Query may include Orvik/Grid but includes nothing of it")
set(failed "")
set(index 0)
foreach(case IN LISTS cases)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 line)
  list(GET fields 2 allow)
  list(GET fields 3 expected)
  set(overlay "${WORK}/overlay-${index}.txt")
  file(WRITE "${overlay}" "${file}|${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -DOVERLAY=${overlay} -DALLOW=${allow}
                          -P ${CMAKE_CURRENT_LIST_DIR}/CheckIncludes.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result EQUAL 0)
    list(APPEND failed "row ${index} (${line} in ${file}) passed the check")
  elseif(NOT out MATCHES "${expected}")
    list(APPEND failed "row ${index} (${line} in ${file}) was refused for another reason:\n${out}")
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "Include check: all ${index} changes refused")
