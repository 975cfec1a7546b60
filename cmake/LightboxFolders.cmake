# lb_add_folders(<parent> <folder>... [ELSEWHERE <folder>...]): adds <parent>/<folder> for each
# folder named, and stops the configure when <parent> holds a folder with a CMakeLists.txt that
# is not named (ELSEWHERE names those added from another place): a new folder has to be listed,
# so it can neither drop out unnoticed nor be picked up by accident.
function(lb_add_folders parent)
  cmake_parse_arguments(F "" "" "ELSEWHERE" ${ARGN})
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${parent}
    ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*/CMakeLists.txt)
  foreach(file IN LISTS present)
    get_filename_component(folder ${file} DIRECTORY)
    if(NOT folder IN_LIST F_UNPARSED_ARGUMENTS AND NOT folder IN_LIST F_ELSEWHERE)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${parent}/${folder} has a CMakeLists.txt but is not "
        "listed in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  foreach(folder IN LISTS F_UNPARSED_ARGUMENTS)
    add_subdirectory(${parent}/${folder})
  endforeach()
endfunction()
