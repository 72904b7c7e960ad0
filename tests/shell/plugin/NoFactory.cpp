// A library in the mode plug-in's place that lacks its factory.
extern "C" __attribute__((visibility("default"))) int not_a_tmode_factory()
{
    return 0;
}
