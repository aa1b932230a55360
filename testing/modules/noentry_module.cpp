// Test module that loads fine but exports neither entry the engine asks for.
#define TM_EXPORT __attribute__((visibility("default")))

extern "C" TM_EXPORT int SomeOtherFunction()
{
    return 0;
}
