# The feedback store in PostgreSQL, for several site instances sharing one
# database. Included from site/CMakeLists.txt; off leaves the site on SQLite only.
option(QYX_SITE_PG "Build the PostgreSQL feedback store (libpq)" ON)
if(QYX_SITE_PG)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET GLOBAL libpq)
  target_sources(qyx_site PRIVATE pg_connection.cpp pg_pool.cpp pg_backup.cpp pg_store.cpp)
  target_link_libraries(qyx_site PUBLIC PkgConfig::LIBPQ)
  target_compile_definitions(qyx_site PUBLIC QYX_SITE_PG)
endif()
