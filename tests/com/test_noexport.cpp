// A shared library that is no in-process server: it exports nothing the
// runtime asks for.
extern "C" int ZxNotAServer() { return 1; }
