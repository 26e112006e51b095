extern "C" int dummy_second() { return 0; }
