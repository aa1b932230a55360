// A library that a test module links against but that is never shipped
// beside it, and the module itself: the module's load fails because the
// loader cannot find this dependency.
#define TM_EXPORT __attribute__((visibility("default")))

#ifdef TM_DEPENDENCY
extern "C" TM_EXPORT int corvane_test_absent_dependency(int value)
{
    return value;
}
#else
extern "C" int corvane_test_absent_dependency(int);

extern "C" TM_EXPORT int GetSelectiveInventory()
{
    return corvane_test_absent_dependency(1);
}

extern "C" TM_EXPORT int UpdateDevice()
{
    return corvane_test_absent_dependency(2);
}
#endif
