# One stanza for each of our stand-ins of the platform's libraries:
#
#   yolconfig_platform_library(<target> OUTPUT_NAME <name>
#     (OBJECTS <object library> | SOURCES <file>... DEFINE <macro>)
#     [TOOL_HEADERS | HEADERS] [PUBLIC <lib>...] [PRIVATE <lib>...])
#
# makes the shared library lib<name>.so.<major> from the objects (which then
# carry their own export macro) or from the sources (compiled with <macro>
# defined, which turns its export macro on). Its users get interfaces/ on
# their include path, and with TOOL_HEADERS also the folder's include/, for
# the project's own targets only (it is not installed). HEADERS makes the
# folder's include/ the library's whole interface instead, installed beside
# interfaces/: for a stand-in of a product that is no sibling library (the
# CDR layer). Every such library resolves all its symbols at link time, stays
# loaded once loaded, and is installed: yolconfig_installed_libraries() lists
# them, yolconfig_installed_header_dirs() the HEADERS folders.
function(yolconfig_platform_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TOOL_HEADERS;HEADERS" "OUTPUT_NAME;OBJECTS;DEFINE"
                        "SOURCES;PUBLIC;PRIVATE")
  if(NOT arg_OUTPUT_NAME OR (NOT arg_OBJECTS AND NOT arg_SOURCES) OR (arg_SOURCES AND NOT arg_DEFINE)
     OR (arg_TOOL_HEADERS AND arg_HEADERS))
    message(FATAL_ERROR "yolconfig_platform_library(${target}): needs OUTPUT_NAME and "
                        "OBJECTS, or SOURCES with DEFINE, and at most one of TOOL_HEADERS "
                        "and HEADERS")
  endif()
  if(arg_OBJECTS)
    add_library(${target} SHARED $<TARGET_OBJECTS:${arg_OBJECTS}>)
    set(compiled ${arg_OBJECTS})
  else()
    add_library(${target} SHARED ${arg_SOURCES})
    target_compile_definitions(${target} PRIVATE ${arg_DEFINE})
    set(compiled ${target})
  endif()
  # Their few bytes of thread-local state (a lookup's slot, a call's depth)
  # sit in the static TLS block, as the library never unloads: a read is one
  # instruction on the lookup's path, not a __tls_get_addr call, and no
  # dynamic TLS block is made per thread (which LeakSanitizer's scan of
  # dynamic TLS could meet dangling after other libraries' dlclose).
  target_compile_options(${compiled} PRIVATE -ftls-model=initial-exec)
  # Frozen: the output name and SOVERSION, relied on by the hosts that load
  # the library by its file name; see the README's frozen surfaces.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_OUTPUT_NAME} VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(arg_HEADERS)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/yolconfig/interfaces>)
    set_property(GLOBAL APPEND PROPERTY YOLCONFIG_INSTALLED_HEADER_DIRS
      ${CMAKE_CURRENT_SOURCE_DIR}/include)
  else()
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/interfaces>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/yolconfig/interfaces>)
  endif()
  if(arg_TOOL_HEADERS)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  endif()
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE} yolconfig_warnings)
  # They hold process-wide state (the settings cache and its connection, the
  # bus's connections) that is never torn down, so that exit handlers and
  # threads that outlive main can use it: once loaded they stay until exit,
  # whoever unloads the library that brought them in.
  target_link_options(${target} PRIVATE -Wl,--no-undefined LINKER:-z,nodelete)
  set_property(GLOBAL APPEND PROPERTY YOLCONFIG_INSTALLED_LIBRARIES ${target})
endfunction()

# The product's library first, then the stand-ins in the order they were made.
function(yolconfig_installed_libraries out)
  get_property(platform GLOBAL PROPERTY YOLCONFIG_INSTALLED_LIBRARIES)
  set(${out} yolconfig ${platform} PARENT_SCOPE)
endfunction()

# The include/ folders installed beside interfaces/ (HEADERS above).
function(yolconfig_installed_header_dirs out)
  get_property(dirs GLOBAL PROPERTY YOLCONFIG_INSTALLED_HEADER_DIRS)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
