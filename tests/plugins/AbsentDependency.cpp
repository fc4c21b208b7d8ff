// A library a test plug-in is linked against and that the loader is then not told where to
// find: the plug-in itself is whole, but cannot be loaded.
__attribute__((visibility("default"))) int absentDependencyValue()
{
    return 0;
}
