// A loadable library that is not a driver: it has no HmdDriverFactory.
extern "C" int zolvik_not_a_driver() { return 0; }
