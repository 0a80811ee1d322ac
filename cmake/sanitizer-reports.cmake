# cmake -DDIR=dir -DACTION=clear|check -P sanitizer-reports.cmake
#
# The reports that sanitized programs write into DIR (one file per report,
# named by the tool and the process id).  "clear" leaves DIR empty, before a
# run; "check", after it, prints every report found and fails if there is any.
if(NOT DIR OR NOT ACTION MATCHES "^(clear|check)$")
  message(FATAL_ERROR "usage: cmake -DDIR=dir -DACTION=clear|check -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

if(ACTION STREQUAL "clear")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  return()
endif()

file(GLOB reports LIST_DIRECTORIES false ${DIR}/*)
# A leak check cut short, because a test ended the program (SIGKILL) while
# it ran at the program's exit, leaves only its tracer's complaint: no
# finding, and nothing more to learn.  Such a file is named, not counted.
set(found "")
foreach(report IN LISTS reports)
  file(STRINGS ${report} lines)
  set(only_cut_short TRUE)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^==[0-9]+==Unable to get registers from thread [0-9]+\\.$" AND NOT line STREQUAL "")
      set(only_cut_short FALSE)
    endif()
  endforeach()
  if(only_cut_short AND lines)
    message(STATUS "A leak check cut short by a kill, no finding: ${report}")
  else()
    list(APPEND found ${report})
  endif()
endforeach()
set(reports ${found})
if(NOT reports)
  message(STATUS "No sanitizer report in ${DIR}")
  return()
endif()
list(LENGTH reports count)
foreach(report IN LISTS reports)
  file(READ ${report} text)
  message("==== ${report}\n${text}")
endforeach()
message(FATAL_ERROR "${count} sanitizer report(s) in ${DIR}")
