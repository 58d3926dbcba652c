/*
 * A minimal host for the Brackenfold module, for integrators: it loads the
 * module with dlopen, resolves its exports by name, calls Load and Open,
 * configures soft trigger 3 through IOCTL command 2, switches it on and off
 * through Write, then calls Close and Unload and unloads the library. It
 * prints every message of the module, one line each: "kind <Kind>: <text>".
 *
 * Build it with the installed brackenfold-dev and run it on the installed
 * module in a scratch directory (the module keeps Brackenfold.xml in the
 * working directory):
 *
 *   cc $(pkg-config --cflags brackenfold) -o minimal_host minimal_host.c -ldl
 *   ./minimal_host "$(pkg-config --variable=module brackenfold)"
 *
 * For the i386 module, build with -m32 and read the i386 brackenfold.pc
 * (PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig on Debian).
 *
 * A real host also lends the module a thread for its worker loop (IOCTL
 * command 1), which ends soft triggers that no alarm refreshes and follows the
 * time triggers; reference.md describes the whole lifecycle.
 *
 * Exit status: 0 when every export was found and gave the expected result,
 * 1 otherwise.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* This host resolves the exports through dlsym and declares none of them. */
#define BRACKENFOLD_NO_EXPORT_DECLARATIONS
#include <brackenfold/host_interface.h>

static const char Update[] =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">"
    "<Input Number=\"3\" Name=\"Gate\" /></SoftTriggers></Kelm>";
static const char AlarmOn[] =
    "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" /></SoftTriggers></Kelm>";
static const char AlarmOff[] =
    "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"0\" /></SoftTriggers></Kelm>";

/* Called on the thread of the export that causes the message, at times while
 * the module holds its lock: it only prints, and the text lives for the call. */
static int32_t PrintMessage(HostMessage* message, HostReply* reply) {
    (void)reply;
    printf("kind %d: %.*s\n", (int)message->Kind, (int)message->TextLength, message->Text);
    fflush(stdout);
    return 0;
}

/* The exports that this host calls. */
typedef struct Exports {
    BrackenfoldLoadFn Load;
    BrackenfoldOpenFn Open;
    BrackenfoldIoctlFn Ioctl;
    BrackenfoldWriteFn Write;
    BrackenfoldCloseFn Close;
    BrackenfoldUnloadFn Unload;
} Exports;

/* dlsym gives an object pointer; POSIX lets it be converted to the function type. */
static int Resolve(void* module, const char* name, void* function, size_t size) {
    void* symbol = dlsym(module, name);
    if (symbol == NULL) {
        fprintf(stderr,
                "minimal_host: the library does not export %s: it is not a Brackenfold module\n",
                name);
        return 0;
    }
    memcpy(function, &symbol, size);
    return 1;
}

static int ResolveExports(void* module, Exports* exports) {
    return Resolve(module, "Load", &exports->Load, sizeof exports->Load) &&
           Resolve(module, "Open", &exports->Open, sizeof exports->Open) &&
           Resolve(module, "IOCTL", &exports->Ioctl, sizeof exports->Ioctl) &&
           Resolve(module, "Write", &exports->Write, sizeof exports->Write) &&
           Resolve(module, "Close", &exports->Close, sizeof exports->Close) &&
           Resolve(module, "Unload", &exports->Unload, sizeof exports->Unload);
}

/* Passes an alarm document to the module; returns the Result of its reply. */
static int32_t SendAlarm(const Exports* exports, const char* text) {
    WriteRequest request;
    WriteReply reply;
    memset(&request, 0, sizeof request);
    memset(&reply, 0, sizeof reply);
    request.Length = (uint32_t)strlen(text);
    request.Data = text;
    request.SenderId = 1; /* anything but BRACKENFOLD_MODULE_ID, whose messages are dropped */
    exports->Write(&request, &reply);
    return reply.Result;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: minimal_host MODULE\n");
        return 1;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "minimal_host: %s\n", dlerror());
        return 1;
    }
    Exports exports;
    if (!ResolveExports(module, &exports)) {
        dlclose(module);
        return 1;
    }

    LoadRequest loadRequest;
    PluginDescriptor descriptor;
    memset(&loadRequest, 0, sizeof loadRequest);
    memset(&descriptor, 0, sizeof descriptor);
    loadRequest.HostCallback = PrintMessage;
    exports.Load(&loadRequest, &descriptor);
    int failures = descriptor.ModuleId != BRACKENFOLD_MODULE_ID;

    OpenReply openReply;
    exports.Open(NULL, &openReply); /* the announcement and the configuration report */
    failures += openReply.Result != 0;

    IoctlRequest update;
    IoctlReply updateReply;
    memset(&update, 0, sizeof update);
    update.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    update.Length = (uint32_t)strlen(Update);
    update.Data = Update;
    exports.Ioctl(&update, &updateReply); /* the new configuration report */
    failures += updateReply.Result != 0;

    failures += SendAlarm(&exports, AlarmOn) != 0;  /* the on-event of soft trigger 3 */
    failures += SendAlarm(&exports, AlarmOff) != 0; /* its off-event */

    CloseReply closeReply;
    exports.Close(NULL, &closeReply); /* saves Brackenfold.xml; sends nothing */
    failures += closeReply.Result != 0;
    UnloadReply unloadReply;
    exports.Unload(NULL, &unloadReply);
    failures += unloadReply.Result != 0;
    dlclose(module);

    if (failures != 0) fprintf(stderr, "minimal_host: %d unexpected results\n", failures);
    return failures == 0 ? 0 : 1;
}
