// Windows on a real X server load desktop libraries (D-Bus, fontconfig, Qt's platform plugin)
// that keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "leak:libfontconfig\nleak:libdbus\nleak:libglib\nleak:libgobject\nleak:libQt6\nleak:"
         "libX11\nleak:libxcb\n";
}
