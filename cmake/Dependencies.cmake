# Third-party libraries, all from Debian packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(SQLite3 REQUIRED)
# The settings store on PostgreSQL, for platforms of many hosts.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# The reference bus listener is a real CORBA server on omniORB; the library's
# own bus client speaks GIOP through oxil_tao, so only the tools (and the bus
# tests and benchmark, which run against the listener) need it.
if(YOLCONFIG_BUILD_TOOLS)
  pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4)
  find_program(OMNIIDL_EXECUTABLE omniidl REQUIRED)
endif()
