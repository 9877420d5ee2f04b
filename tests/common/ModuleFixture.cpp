// A small shared library that the module-loading tests open by full path.
extern "C" int VexgardFixtureTwice(int value) { return 2 * value; }
