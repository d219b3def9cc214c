# The Windows platform layer of the stand-in runtime (Windows builds only).
if(WIN32)
  xrw_add_test(xrw_windows_platform_test windows/WindowsPlatformTest.cpp)
endif()
