# Read by ctest after the discovered tests: tests that change kernel-wide settings (the inotify
# limits) run alone, since every other watcher of the same user would feel them meanwhile.
set_tests_properties(
  "EventStreamTest.QueueOverflowSaysEventsWereLostAndRescans"
  "EventStreamTest.WatchLimitMakesTheStreamLoseItsWatches"
  PROPERTIES RUN_SERIAL TRUE)
# Tests that listen on the fixed ports of the real service (the device link's 52381, the Dropbox
# login's 53682-53684) run in a network namespace of their own (tests/support/test_launcher.sh):
# any outgoing connection of a test beside them could hold one of those ports. Each has its own
# ports then, and they run side by side. Where no namespace can be made (unshare -n needs root),
# the launcher runs them in the machine's network, and the lock keeps them from each other at
# least.
set(own_network_tests
  "Login.DropboxPortsInTurn"
  "DeviceLinkService.APhoneFindsTheServicePairsAndSaysHello"
  "DeviceLinkService.WithoutPhonesNoLinkIsTried"
  "Pairing.APhonePairsThroughTheCommandAndTheServiceServesItAfterARestart"
  "Pairing.EveryEndingSignalClosesTheWindowTheServiceServes")
foreach(test IN LISTS daemon_tests_TESTS)
  if(test MATCHES "^PhonePassService\\.")
    list(APPEND own_network_tests "${test}")
  endif()
endforeach()
set_tests_properties(${own_network_tests} PROPERTIES
  ENVIRONMENT_MODIFICATION "PELLI_OWN_NETWORK=set:1")
execute_process(COMMAND unshare -n true RESULT_VARIABLE no_namespace OUTPUT_QUIET ERROR_QUIET)
if(no_namespace)
  set_tests_properties(${own_network_tests} PROPERTIES RESOURCE_LOCK fixed_ports)
endif()
