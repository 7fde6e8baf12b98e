# yolconfig_warnings: the warning set every target of ours compiles with.
add_library(yolconfig_warnings INTERFACE)
target_compile_options(yolconfig_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(YOLCONFIG_WERROR)
  target_compile_options(yolconfig_warnings INTERFACE -Werror)
endif()
