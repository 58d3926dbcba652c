// Fixture for end-to-end tests: loads the built module with dlopen in a fresh
// working directory of its own and plays the host around it.
#ifndef BRACKENFOLD_TESTS_E2E_MODULE_FIXTURE_H
#define BRACKENFOLD_TESTS_E2E_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/message_recorder.h"
#include "host/module_loader.h"
#include "support/module_constants.h"

namespace brackenfold_test {

using brackenfold_host::LoadedModule;
using brackenfold_host::MessageRecorder;
using brackenfold_host::RecordedMessage;

constexpr int32_t ModuleId = BRACKENFOLD_MODULE_ID;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Names in the working directory that start with prefix.
std::vector<std::string> FilesStartingWith(const std::string& prefix);

// A level-75 log record as the host receives it: the double quotes of text
// come escaped, as the module's printer escapes them.
std::string LogRecord(const std::string& text);
// The texts of the log records received since the last clear.
std::vector<std::string> LogTexts();

// For a child process that plays a host of its own: loads the built module
// afresh, calls Load with callback and then Open. Ends the process with
// status 3 when the module cannot be loaded.
std::unique_ptr<LoadedModule> OpenModuleInChild(HostCallbackFn callback);
// IOCTL command 2 with payload; the reply's Result.
int32_t UpdateModule(LoadedModule& module, const std::string& payload);

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // dlopen the module (again); the previous one is unloaded first.
    void LoadLibrary();
    void UnloadLibrary();
    // Calls Load with the recorder's callback; returns the descriptor.
    PluginDescriptor CallLoad(HostCallbackFn callback = &MessageRecorder::Callback);
    void CallOpen();
    void CallClose();
    // Runs IOCTL command 1 on a thread of its own until Close.
    void StartWorkerLoop();
    void JoinWorkerLoop();
    // Load and Open, with the messages of Open cleared.
    void LoadAndOpen();

    int32_t SendWrite(const std::string& payload, int32_t senderId = 1);
    int32_t SendUpdate(const std::string& payload);
    int32_t SendIoctl(int32_t command, const std::string& payload);

    std::vector<RecordedMessage> Messages() { return MessageRecorder::Instance().Messages(); }
    std::vector<std::string> Texts();
    void ClearMessages() { MessageRecorder::Instance().Clear(); }
    std::string ConfigurationFile() { return ReadFile(brackenfold::ConfigurationFileName); }

    std::unique_ptr<LoadedModule> module_;
    std::thread loop_;
    std::atomic<int32_t> loopResult_{12345};
    std::string directory_;
    std::string previousDirectory_;
};

}  // namespace brackenfold_test

#endif
