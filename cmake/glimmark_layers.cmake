# Layers. Each library of src/ is a layer that owns a folder (with its
# subfolders that are no layer of their own). Its files may include the headers
# of their own layer and of the layers it links directly, nothing else;
# tests/<path> belongs to the layer of src/<path>, and tests and benchmarks may
# include the headers of that layer and of the layers below it. The table of
# allowed edges is written from the link graph itself (each layer's
# target_link_libraries), so an include across layers needs a link in the
# layer's CMakeLists.txt, where the layering shows. scripts/check_includes.py
# checks every #include of src/, tests/ and bench/ that reaches a file of the
# tree (looked up as the compiler does, in the include directories of the
# build) against it, in every build and as a test.

# glimmark_layer(TARGET [FOLDER]): TARGET is a layer that owns FOLDER (relative
# to the project; by default the folder of the calling CMakeLists.txt).
function(glimmark_layer target)
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  else()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY GLIMMARK_LAYERS ${target})
  set_property(TARGET ${target} PROPERTY GLIMMARK_LAYER_FOLDER ${folder})
endfunction()

# The folders of tests and benchmarks that mirror no layer of src/, each with
# the layer whose headers (and those of the layers below it) they may include
# and link. The test support serves every test: it reaches no test's helpers.
set(GLIMMARK_TEST_FOLDERS
  "support tests/support glimmark_base"
  "tests tests/fuzz glimmark_batch"
  "tests bench glimmark_convert")

function(_glimmark_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _glimmark_targets_below(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# glimmark_check_layers(): at the end of the top CMakeLists.txt, once every
# target exists. Writes the table and adds the check to the build and to ctest.
function(glimmark_check_layers)
  get_property(layers GLOBAL PROPERTY GLIMMARK_LAYERS)
  set(GLIMMARK_SOURCES ${PROJECT_SOURCE_DIR}/src)
  set(table "# The layers and their link edges, written by CMake (cmake/glimmark_layers.cmake).\n")
  foreach(record IN LISTS GLIMMARK_TEST_FOLDERS)
    string(REPLACE " " "\t" record "${record}")
    string(APPEND table "${record}\n")
  endforeach()
  _glimmark_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(include_folders "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # The include directories within the tree, where <...> and "..." includes are looked up.
    get_target_property(include_dirs ${target} INCLUDE_DIRECTORIES)
    foreach(include_dir IN LISTS include_dirs)
      if(include_dirs STREQUAL "include_dirs-NOTFOUND" OR include_dir MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH include_dir NORMALIZE)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${include_dir} NORMALIZE inside)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${include_dir} NORMALIZE generated)
      if(inside AND NOT generated)
        file(RELATIVE_PATH include_dir ${PROJECT_SOURCE_DIR} ${include_dir})
        if(include_dir STREQUAL "")
          set(include_dir .)
        endif()
        list(APPEND include_folders ${include_dir})
      endif()
    endforeach()
    get_target_property(links ${target} LINK_LIBRARIES)
    set(linked_layers "")
    foreach(link IN LISTS links)
      if(link IN_LIST layers)
        list(APPEND linked_layers ${link})
      endif()
    endforeach()
    list(JOIN linked_layers " " linked_layers)
    get_target_property(source_dir ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX GLIMMARK_SOURCES ${source_dir} NORMALIZE in_src)
    if(in_src AND type MATCHES "LIBRARY" AND NOT target IN_LIST layers)
      message(FATAL_ERROR "${target}, a library of src/, is no layer: call glimmark_layer(${target}) after it")
    endif()
    if(target IN_LIST layers)
      get_target_property(folder ${target} GLIMMARK_LAYER_FOLDER)
      string(APPEND table "layer\t${target}\t${folder}\t${linked_layers}\n")
    endif()
    # Every target's sources, for the check that it links only what they may include.
    get_target_property(sources ${target} SOURCES)
    set(folders "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      cmake_path(GET source PARENT_PATH folder)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${folder} NORMALIZE inside)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${folder} NORMALIZE generated)
      if(inside AND NOT generated)
        file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
        list(APPEND folders ${folder})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES folders)
    list(JOIN folders " " folders)
    file(RELATIVE_PATH source_dir ${PROJECT_SOURCE_DIR} ${source_dir})
    if(source_dir STREQUAL "")
      set(source_dir .)
    endif()
    string(APPEND table "target\t${target}\t${source_dir}\t${folders}\t${linked_layers}\n")
  endforeach()
  list(REMOVE_DUPLICATES include_folders)
  foreach(include_dir IN LISTS include_folders)
    string(APPEND table "include\t${include_dir}\n")
  endforeach()
  set(table_file ${PROJECT_BINARY_DIR}/include_layers.txt)
  file(CONFIGURE OUTPUT ${table_file} CONTENT "${table}" @ONLY)

  set(check ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/scripts/check_includes.py ${table_file}
            ${PROJECT_SOURCE_DIR})
  add_custom_target(glimmark_include_check ALL COMMAND ${check} COMMENT "Checking includes against the layers"
                    VERBATIM)
  # Before anything compiles, for every target built on its own too.
  add_dependencies(glimmark_base glimmark_include_check)
  if(GLIMMARK_BUILD_TESTS)
    add_test(NAME include_layers_check COMMAND ${check})
  endif()
endfunction()
