# cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -P mirror_mof.cmake
cmake_minimum_required(VERSION 3.25)

# Makes OUTPUT_DIR hold exactly the *.mof files of SOURCE_DIR; unchanged
# files are left alone so that their time stamps stay.
file(GLOB sources ${SOURCE_DIR}/*.mof)
file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(names)
foreach(source ${sources})
  get_filename_component(name ${source} NAME)
  list(APPEND names ${name})
  file(COPY_FILE ${source} ${OUTPUT_DIR}/${name} ONLY_IF_DIFFERENT)
endforeach()
file(GLOB copies ${OUTPUT_DIR}/*.mof)
foreach(copy ${copies})
  get_filename_component(name ${copy} NAME)
  if(NOT name IN_LIST names)
    file(REMOVE ${copy})
  endif()
endforeach()
