// Test module that cannot be loaded with immediate binding: it refers to a
// function that no library defines.
#define TM_EXPORT __attribute__((visibility("default")))

extern "C" int corvane_test_function_defined_nowhere(int);

extern "C" TM_EXPORT int GetSelectiveInventory()
{
    return corvane_test_function_defined_nowhere(1);
}

extern "C" TM_EXPORT int UpdateDevice()
{
    return corvane_test_function_defined_nowhere(2);
}
