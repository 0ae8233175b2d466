// Leaks inside the system's font and bus libraries that a Qt process cannot free. CTest's
// environment for these tests may not carry the suppression file, so the binary names them too.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "leak:libfontconfig\nleak:libdbus\nleak:libglib\nleak:libgobject\nleak:libQt6\nleak:"
         "libX11\nleak:libxcb\n";
}
