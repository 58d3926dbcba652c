/*
 * Runs the built module inside a test process, with the test acting as its host. SetUp enters a
 * new temporary directory and resets the shared message recorder before loading the module;
 * TearDown undoes this in reverse. The Call and Send helpers build a request, call one module
 * entry point, check its return code and, where there is one, hand back the reply's Result. What
 * the module reports through the callback is read from the recorder. The free functions at
 * namespace level serve file access, expected log texts and child processes.
 */
#include "module_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/temporary_folder.h"

namespace brackenfold_test {

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Truncates an existing file in place, so its inode and links stay. Errors are not reported.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Follows symbolic links, so a dangling link counts as absent.
bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Names come in directory order, not sorted. A directory that cannot be opened gives an empty
// list, like one without a match.
std::vector<std::string> FilesStartingWith(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* directory = opendir(".");
    if (directory == nullptr) return names;
    while (dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(directory);
    return names;
}

void ModuleTest::SetUp() {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previousDirectory_ = cwd;
    directory_ = brackenfold_tests::MakeTemporaryFolder("brackenfold-e2e");
    ASSERT_FALSE(directory_.empty());
    ASSERT_EQ(chdir(directory_.c_str()), 0);
    // The recorder is one instance for the whole process, so messages, the answer and a listener
    // set by an earlier test would otherwise carry over. A listener may also refer to that test's
    // local variables.
    MessageRecorder::Instance().Clear();
    MessageRecorder::Instance().SetAnswer(0, 0);
    MessageRecorder::Instance().SetListener(nullptr);
    LoadLibrary();
}

void ModuleTest::TearDown() {
    // The loop thread runs code inside the module, so it must end before the unload. Close comes
    // first because it ends the loop; joining without it would wait forever.
    if (loop_.joinable()) {
        CallClose();
        JoinWorkerLoop();
    }
    UnloadLibrary();
    // Empty when SetUp could not read the working directory, in which case no folder was made. The
    // process leaves the folder before deleting it.
    if (!previousDirectory_.empty()) {
        EXPECT_EQ(chdir(previousDirectory_.c_str()), 0);
        const std::string command = "rm -rf '" + directory_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
}

void ModuleTest::LoadLibrary() {
    // Opening a library that is still loaded would return the same copy with its static data
    // intact, so the old one goes first.
    UnloadLibrary();
    std::string error;
    module_ = LoadedModule::FromFile(BRACKENFOLD_MODULE_PATH, &error);
    // A failure here returns only from this method, not from the test that called it.
    ASSERT_TRUE(module_ != nullptr) << error;
}

void ModuleTest::UnloadLibrary() { module_.reset(); }

PluginDescriptor ModuleTest::CallLoad(HostCallbackFn callback) {
    LoadRequest request;
    // The filler puts junk in every request field but HostCallback, and makes descriptor fields
    // that Load leaves unset recognisable.
    memset(&request, 0xA5, sizeof request);
    request.HostCallback = callback;
    PluginDescriptor descriptor;
    memset(&descriptor, 0xA5, sizeof descriptor);
    EXPECT_EQ(module_->Load(&request, &descriptor), 0);
    return descriptor;
}

void ModuleTest::CallOpen() {
    OpenReply reply;
    // With this filler a result the module forgets to write does not read as 0, so the checks
    // below fail.
    memset(&reply, 0xA5, sizeof reply);
    EXPECT_EQ(module_->Open(nullptr, &reply), 0);
    EXPECT_EQ(reply.Result, 0);
    EXPECT_EQ(reply.Result2, 0);
}

void ModuleTest::CallClose() {
    CloseReply reply;
    memset(&reply, 0xA5, sizeof reply);
    EXPECT_EQ(module_->Close(nullptr, &reply), 0);
    EXPECT_EQ(reply.Result, 0);
}

void ModuleTest::StartWorkerLoop() {
    // Set before the thread starts; the value stays until IOCTL returns, so a test can tell a
    // running loop from one that has ended.
    loopResult_ = 12345;
    // The thread uses module_ through this, so the module must stay loaded until JoinWorkerLoop.
    loop_ = std::thread([this] {
        IoctlRequest request;
        memset(&request, 0, sizeof request);
        request.Command = BRACKENFOLD_IOCTL_RUN_WORKER_LOOP;
        IoctlReply reply;
        memset(&reply, 0xA5, sizeof reply);
        module_->IOCTL(&request, &reply);
        loopResult_ = reply.Result;
    });
}

void ModuleTest::JoinWorkerLoop() {
    if (loop_.joinable()) loop_.join();
}

void ModuleTest::LoadAndOpen() {
    CallLoad();
    CallOpen();
    // Messages from Load go too, so a test sees just what its own calls cause.
    ClearMessages();
}

int32_t ModuleTest::SendWrite(const std::string& payload, int32_t senderId) {
    WriteRequest request;
    memset(&request, 0, sizeof request);
    request.Length = static_cast<uint32_t>(payload.size());
    // Points into the caller's string, with Length as the sole bound; a terminator is not counted.
    request.Data = payload.data();
    request.SenderId = senderId;
    WriteReply reply;
    memset(&reply, 0xA5, sizeof reply);
    EXPECT_EQ(module_->Write(&request, &reply), 0);
    return reply.Result;
}

std::string LogRecord(const std::string& text) {
    std::string escaped;
    // Other characters pass unchanged: a"b becomes a&quot;b, but an ampersand stays as it is.
    for (char c : text) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    return "<?xml ?><log_msg level=\"75\">" + escaped + "</log_msg>";
}

std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const RecordedMessage& m : MessageRecorder::Instance().MessagesOfKind(64)) {
        texts.push_back(m.Text);
    }
    return texts;
}

std::unique_ptr<LoadedModule> OpenModuleInChild(HostCallbackFn callback) {
    std::string error;
    std::unique_ptr<LoadedModule> module = LoadedModule::FromFile(BRACKENFOLD_MODULE_PATH, &error);
    // _exit skips the exit handlers and stream buffers that a forked child inherits from its
    // parent.
    if (module == nullptr) _exit(3);
    LoadRequest load;
    memset(&load, 0, sizeof load);
    load.HostCallback = callback;
    PluginDescriptor descriptor;
    module->Load(&load, &descriptor);
    OpenReply open;
    module->Open(nullptr, &open);
    return module;
}

int32_t UpdateModule(LoadedModule& module, const std::string& payload) {
    IoctlRequest request;
    memset(&request, 0, sizeof request);
    request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    IoctlReply reply;
    module.IOCTL(&request, &reply);
    return reply.Result;
}

int32_t ModuleTest::SendIoctl(int32_t command, const std::string& payload) {
    IoctlRequest request;
    memset(&request, 0, sizeof request);
    request.Command = command;
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    IoctlReply reply;
    memset(&reply, 0xA5, sizeof reply);
    // The return code is checked here, while the reply's Result goes back to the test, which may
    // expect a failure.
    EXPECT_EQ(module_->IOCTL(&request, &reply), 0);
    return reply.Result;
}

int32_t ModuleTest::SendUpdate(const std::string& payload) {
    return SendIoctl(BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION, payload);
}

std::vector<std::string> ModuleTest::Texts() {
    std::vector<std::string> texts;
    for (const RecordedMessage& m : Messages()) texts.push_back(m.Text);
    return texts;
}

}  // namespace brackenfold_test
