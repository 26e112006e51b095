message(STATUS "exports")
