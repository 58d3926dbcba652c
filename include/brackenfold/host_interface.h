/*
 * Brackenfold host interface: the records that cross the boundary between
 * the Kelm host and the Brackenfold trigger module, and the signatures of the
 * module's eight exports. Usable from C and C++.
 *
 * Layouts
 *   i386 (the host's build): exactly the byte offsets given in the comments;
 *   integers are 32-bit little-endian, pointers 4 bytes. Compile-time checks
 *   below pin every offset.
 *   x86_64: the same fields in the same order, pointers widened to 8 bytes and
 *   aligned to 8; the checks below pin those offsets too. HostMessage is then
 *   192 bytes and its Size field says so.
 *
 * Ownership
 *   The host owns every record that it passes to an export; the module writes
 *   only the fields named here (never bytes 0 to 7, never the bytes marked
 *   Host*). Every HostMessage, HostReply and text that the module passes to
 *   the callback belongs to the module and lives only for that call.
 *
 * Threads
 *   The callback may be entered from several threads at once, sometimes while
 *   the module holds its instance lock; it must not call Write or IOCTL of the
 *   module on the thread on which it was called.
 */
#ifndef BRACKENFOLD_HOST_INTERFACE_H
#define BRACKENFOLD_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's identity: descriptor, SenderId of its messages, "ID" of its sections. */
#define BRACKENFOLD_MODULE_ID 0x200000

/* MessageKind: the Kind field of a HostMessage. */
#define BRACKENFOLD_KIND_TRIGGER_EVENT 4
#define BRACKENFOLD_KIND_LOG_RECORD 64
#define BRACKENFOLD_KIND_CONFIGURATION 256 /* configuration report and announcement */

/* IOCTL commands. */
#define BRACKENFOLD_IOCTL_RUN_WORKER_LOOP 1
#define BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION 2

typedef struct HostMessage {
    int32_t Size;          /*  0: sizeof(HostMessage), 184 on i386 */
    int32_t One;           /*  4: 1 */
    uint32_t TextLength;   /* 8: bytes of Text without the terminating NUL */
    const char* Text;      /* 12 (x86_64: 16): the printed document, NUL-terminated */
    int32_t SenderId;      /* 16 (24): BRACKENFOLD_MODULE_ID */
    int32_t Zero;          /* 20 (28): 0 */
    int32_t Kind;          /* 24 (32): the MessageKind */
    int32_t Constant;      /* 28 (36): 0x1000010 */
    uint8_t Reserved[152]; /* 32 (40) to the end: 0 */
} HostMessage;

typedef struct HostReply {
    int32_t Size;   /* 0: 12 */
    int32_t One;    /* 4: 1 */
    int32_t Status; /* 8: 0 when the call is made; the host may overwrite it */
} HostReply;

/* The host's callback: receives every message of the module. */
typedef int32_t (*HostCallbackFn)(HostMessage* message, HostReply* reply);

typedef struct LoadRequest {
    uint8_t HostHeader[8];
    int32_t HostValue;           /*  8: the host's; not used */
    HostCallbackFn HostCallback; /* 12 (16): stored by Load */
} LoadRequest;

typedef struct PluginDescriptor {
    uint8_t HostHeader[8];
    int32_t ModuleId;       /*  8: 0x200000 */
    int32_t Field12;        /* 12: 0 */
    int32_t Field16;        /* 16: 0 */
    int32_t Field20;        /* 20: 0x3000010 */
    int32_t Field24;        /* 24: 0 */
    int32_t Field28;        /* 28: 0 */
    int32_t Field32;        /* 32: 0 */
    int32_t Field36;        /* 36: 0x1000010 */
    int32_t Field40;        /* 40: 0 */
    uint8_t HostBytes44[8]; /* 44 to 51: the host's */
    uint8_t Flag52;         /* 52: 1 */
    uint8_t Flag53;         /* 53: 0 */
    uint8_t Flag54;         /* 54: 0 */
    uint8_t Flag55;         /* 55: 1 */
    uint8_t Flag56;         /* 56: 0 */
    uint8_t Flag57;         /* 57: 0 */
    uint8_t HostBytes58[2]; /* 58 on: the host's */
} PluginDescriptor;

typedef struct WriteRequest {
    uint8_t HostHeader[8];
    uint8_t HostBytes8[4];
    uint8_t Refuse; /* 12: non-zero refuses the request */
    uint8_t HostBytes13[3];
    uint32_t Length;  /* 16: payload bytes */
    const char* Data; /* 20 (24): the payload; no NUL needed */
    int32_t SenderId; /* 24 (32): the sender's module id */
} WriteRequest;

typedef struct IoctlRequest {
    uint8_t HostHeader[8];
    int32_t Command; /*  8: 1 runs the worker loop, 2 updates the configuration */
    uint8_t HostBytes12[8];
    uint32_t Length;  /* 20: payload bytes of command 2 */
    const char* Data; /* 24: the payload of command 2; no NUL needed */
} IoctlRequest;

typedef struct OpenReply {
    uint8_t HostHeader[8];
    int32_t Result;  /*  8: 0 */
    int32_t Result2; /* 12: 0 */
} OpenReply;

typedef struct CloseReply {
    uint8_t HostHeader[8];
    int32_t Result; /*  8: 0 */
} CloseReply;

typedef struct IoctlReply {
    uint8_t HostHeader[8];
    uint8_t HostBytes8[4];
    int32_t Result; /* 12: 0 for commands 1 and 2, -1 otherwise */
} IoctlReply;

typedef struct WriteReply {
    uint8_t HostHeader[8];
    uint8_t HostBytes8[8];
    int32_t Result; /* 16: 0; -1 when refused; untouched for the module's own messages */
} WriteReply;

typedef struct ReadReply {
    uint8_t HostHeader[8];
    uint8_t HostBytes8[8];
    int32_t Result; /* 16: -1 */
} ReadReply;

typedef struct SeekReply {
    uint8_t HostHeader[8];
    int32_t Result; /*  8: -1 */
} SeekReply;

typedef struct UnloadReply {
    uint8_t HostHeader[8];
    int32_t Result; /*  8: 0 */
} UnloadReply;

/* The eight exports. Each returns 0; outcomes go to the second record. An
 * argument typed void* is ignored and may be null. A host that loads the
 * module with dlopen resolves them by name with dlsym into these types. */
typedef int32_t (*BrackenfoldLoadFn)(LoadRequest* request, PluginDescriptor* descriptor);
typedef int32_t (*BrackenfoldUnloadFn)(void* ignored, UnloadReply* reply);
typedef int32_t (*BrackenfoldOpenFn)(void* ignored, OpenReply* reply);
typedef int32_t (*BrackenfoldCloseFn)(void* ignored, CloseReply* reply);
typedef int32_t (*BrackenfoldReadFn)(void* ignored, ReadReply* reply);
typedef int32_t (*BrackenfoldWriteFn)(WriteRequest* request, WriteReply* reply);
typedef int32_t (*BrackenfoldSeekFn)(void* ignored, SeekReply* reply);
typedef int32_t (*BrackenfoldIoctlFn)(IoctlRequest* request, IoctlReply* reply);

/* The exports themselves, for code linked with the module (the module, its
 * tests). No exception leaves them. A host whose own functions carry one of
 * these names defines BRACKENFOLD_NO_EXPORT_DECLARATIONS before including this
 * header and uses the types above. */
#ifndef BRACKENFOLD_NO_EXPORT_DECLARATIONS
#ifdef __cplusplus
#define BRACKENFOLD_NOEXCEPT noexcept
#else
#define BRACKENFOLD_NOEXCEPT
#endif
int32_t Load(LoadRequest* request, PluginDescriptor* descriptor) BRACKENFOLD_NOEXCEPT;
int32_t Unload(void* ignored, UnloadReply* reply) BRACKENFOLD_NOEXCEPT;
int32_t Open(void* ignored, OpenReply* reply) BRACKENFOLD_NOEXCEPT;
int32_t Close(void* ignored, CloseReply* reply) BRACKENFOLD_NOEXCEPT;
int32_t Read(void* ignored, ReadReply* reply) BRACKENFOLD_NOEXCEPT;
int32_t Write(WriteRequest* request, WriteReply* reply) BRACKENFOLD_NOEXCEPT;
int32_t Seek(void* ignored, SeekReply* reply) BRACKENFOLD_NOEXCEPT;
int32_t IOCTL(IoctlRequest* request, IoctlReply* reply) BRACKENFOLD_NOEXCEPT;
#endif

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define BRACKENFOLD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BRACKENFOLD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define BRACKENFOLD_CHECK_OFFSET(type, field, i386, x86_64)                                      \
    BRACKENFOLD_STATIC_ASSERT(offsetof(type, field) == (sizeof(void*) == 4 ? (i386) : (x86_64)), \
                              #type "." #field " offset")

BRACKENFOLD_CHECK_OFFSET(HostMessage, TextLength, 8, 8);
BRACKENFOLD_CHECK_OFFSET(HostMessage, Text, 12, 16);
BRACKENFOLD_CHECK_OFFSET(HostMessage, SenderId, 16, 24);
BRACKENFOLD_CHECK_OFFSET(HostMessage, Zero, 20, 28);
BRACKENFOLD_CHECK_OFFSET(HostMessage, Kind, 24, 32);
BRACKENFOLD_CHECK_OFFSET(HostMessage, Constant, 28, 36);
BRACKENFOLD_CHECK_OFFSET(HostMessage, Reserved, 32, 40);
BRACKENFOLD_STATIC_ASSERT(sizeof(HostMessage) == (sizeof(void*) == 4 ? 184 : 192),
                          "HostMessage size");
BRACKENFOLD_CHECK_OFFSET(HostReply, Status, 8, 8);
BRACKENFOLD_STATIC_ASSERT(sizeof(HostReply) == 12, "HostReply size");
BRACKENFOLD_CHECK_OFFSET(LoadRequest, HostValue, 8, 8);
BRACKENFOLD_CHECK_OFFSET(LoadRequest, HostCallback, 12, 16);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, ModuleId, 8, 8);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, Field20, 20, 20);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, Field36, 36, 36);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, Field40, 40, 40);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, HostBytes44, 44, 44);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, Flag52, 52, 52);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, Flag57, 57, 57);
BRACKENFOLD_CHECK_OFFSET(PluginDescriptor, HostBytes58, 58, 58);
BRACKENFOLD_CHECK_OFFSET(WriteRequest, Refuse, 12, 12);
BRACKENFOLD_CHECK_OFFSET(WriteRequest, Length, 16, 16);
BRACKENFOLD_CHECK_OFFSET(WriteRequest, Data, 20, 24);
BRACKENFOLD_CHECK_OFFSET(WriteRequest, SenderId, 24, 32);
BRACKENFOLD_CHECK_OFFSET(IoctlRequest, Command, 8, 8);
BRACKENFOLD_CHECK_OFFSET(IoctlRequest, Length, 20, 20);
BRACKENFOLD_CHECK_OFFSET(IoctlRequest, Data, 24, 24);
BRACKENFOLD_CHECK_OFFSET(OpenReply, Result, 8, 8);
BRACKENFOLD_CHECK_OFFSET(OpenReply, Result2, 12, 12);
BRACKENFOLD_CHECK_OFFSET(CloseReply, Result, 8, 8);
BRACKENFOLD_CHECK_OFFSET(IoctlReply, Result, 12, 12);
BRACKENFOLD_CHECK_OFFSET(WriteReply, Result, 16, 16);
BRACKENFOLD_CHECK_OFFSET(ReadReply, Result, 16, 16);
BRACKENFOLD_CHECK_OFFSET(SeekReply, Result, 8, 8);
BRACKENFOLD_CHECK_OFFSET(UnloadReply, Result, 8, 8);

#undef BRACKENFOLD_CHECK_OFFSET

/* Each export's declaration matches its pointer type (noexcept aside). */
#if defined(__cplusplus) && !defined(BRACKENFOLD_NO_EXPORT_DECLARATIONS)
#include <type_traits>
#define BRACKENFOLD_CHECK_EXPORT(name, type) \
    static_assert(std::is_convertible<decltype(&::name), type>::value, #name " matches " #type)
BRACKENFOLD_CHECK_EXPORT(Load, BrackenfoldLoadFn);
BRACKENFOLD_CHECK_EXPORT(Unload, BrackenfoldUnloadFn);
BRACKENFOLD_CHECK_EXPORT(Open, BrackenfoldOpenFn);
BRACKENFOLD_CHECK_EXPORT(Close, BrackenfoldCloseFn);
BRACKENFOLD_CHECK_EXPORT(Read, BrackenfoldReadFn);
BRACKENFOLD_CHECK_EXPORT(Write, BrackenfoldWriteFn);
BRACKENFOLD_CHECK_EXPORT(Seek, BrackenfoldSeekFn);
BRACKENFOLD_CHECK_EXPORT(IOCTL, BrackenfoldIoctlFn);
#undef BRACKENFOLD_CHECK_EXPORT
#endif

#endif /* BRACKENFOLD_HOST_INTERFACE_H */
