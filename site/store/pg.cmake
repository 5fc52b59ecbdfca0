# The feedback store in PostgreSQL, for several site instances sharing one
# database. Included from store/CMakeLists.txt; off leaves the site on SQLite only.
option(QYX_SITE_PG "Build the PostgreSQL feedback store (libpq)" ON)
if(QYX_SITE_PG)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET GLOBAL libpq)
  target_sources(qyx_site_store PRIVATE pg/connection.cpp pg/pipeline.cpp pg/batch.cpp pg/pool.cpp pg/backup.cpp
                                        pg/schema.cpp pg/maintenance.cpp pg/store.cpp)
  target_link_libraries(qyx_site_store PUBLIC PkgConfig::LIBPQ)
  target_compile_definitions(qyx_site_store PUBLIC QYX_SITE_PG)
endif()
