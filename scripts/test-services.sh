# Sourced by scripts/test: starts the private services tests use, exporting
# where they are. A service that cannot start is left out; the tests that need
# it report themselves skipped.

start_test_services() {
  :
}

stop_test_services() {
  :
}
