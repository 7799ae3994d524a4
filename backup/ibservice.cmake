# The database client library binding and the service manager client.
add_library(tarnby_service STATIC service_error.cc client_library.cc service_requests.cc
            service_manager.cc)
target_include_directories(tarnby_service PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnby_service PUBLIC tarnby_common ${CMAKE_DL_LIBS})

# Fake client libraries for the tests: a current one (version 7), a current one
# that reports major version 5 (as the client library of server version 5 does),
# one without the version probe (6), one without the service calls (5), one
# lacking a required name. -Bsymbolic keeps each fake's calls inside itself when
# several are loaded into one process.
foreach(variant IN ITEMS 7 reports5 6 5 incomplete)
  set(fake tarnby_fake_fbclient_${variant})
  add_library(${fake} SHARED ${PROJECT_SOURCE_DIR}/testsupport/fake_fbclient.cc)
  target_link_options(${fake} PRIVATE -Wl,-Bsymbolic)
  if(variant STREQUAL "incomplete")
    target_compile_definitions(${fake} PRIVATE FAKE_CLIENT_VERSION=7 FAKE_OMIT_DSQL_FETCH)
  elseif(variant STREQUAL "reports5")
    target_compile_definitions(${fake} PRIVATE FAKE_CLIENT_VERSION=7 FAKE_REPORTED_MAJOR_VERSION=5)
  else()
    target_compile_definitions(${fake} PRIVATE FAKE_CLIENT_VERSION=${variant})
  endif()
endforeach()

add_executable(service_manager_test client_library_test.cc service_manager_test.cc)
target_link_libraries(service_manager_test tarnby_service tarnby_testsupport GTest::gtest_main)
add_dependencies(service_manager_test tarnby_fake_fbclient_7 tarnby_fake_fbclient_reports5
                 tarnby_fake_fbclient_6 tarnby_fake_fbclient_5 tarnby_fake_fbclient_incomplete)
target_compile_definitions(service_manager_test PRIVATE
  FAKE_FBCLIENT_7="$<TARGET_FILE:tarnby_fake_fbclient_7>"
  FAKE_FBCLIENT_REPORTS_5="$<TARGET_FILE:tarnby_fake_fbclient_reports5>"
  FAKE_FBCLIENT_6="$<TARGET_FILE:tarnby_fake_fbclient_6>"
  FAKE_FBCLIENT_5="$<TARGET_FILE:tarnby_fake_fbclient_5>"
  FAKE_FBCLIENT_INCOMPLETE="$<TARGET_FILE:tarnby_fake_fbclient_incomplete>")
gtest_discover_tests(service_manager_test DISCOVERY_TIMEOUT 60)

# Against the real server and client library; kept apart from the fakes so the
# two never share a process.
add_executable(service_manager_firebird_test service_manager_firebird_test.cc)
target_link_libraries(service_manager_firebird_test tarnby_service tarnby_testsupport
                      GTest::gtest_main)
gtest_discover_tests(service_manager_firebird_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS firebird ${TARNBY_REAL_CLIENT_TEST_ENV})
