// A module calling one host service; the object must import exactly that.
extern "C" int host_log(const char* text);

extern "C" int smoke_module_init() { return host_log("smoke"); }
