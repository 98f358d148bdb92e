#include "engine/engine.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/loader.hpp"
#include "logger/log.hpp"
#include "tovra/files.hpp"
#include "tovra/json.hpp"
#include "tovra/loops.hpp"
#include "tovra/net.hpp"

namespace engine {

namespace {

constexpr const char* kSoName = "libQuorrel.so";
constexpr int kCreateAttempts = 3;
constexpr std::int32_t kNoHandleCode = 2000;
constexpr std::int32_t kBadReplyCode = 2001;

bool IsFile(const std::filesystem::path& path) {
  tovra::Result<bool> exists = tovra::FileExists(path);
  return exists && *exists;
}

// Beside the program, else in the working directory, else the bare name for the loader's
// own search path.
std::string LibraryName() {
  if (const std::string dir = tovra::GetExeDir(); !dir.empty()) {
    std::filesystem::path beside = std::filesystem::path(dir) / kSoName;
    if (IsFile(beside)) return beside.string();
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) {
    std::filesystem::path here = cwd / kSoName;
    if (IsFile(here)) return here.string();
  }
  return kSoName;
}

// The deleter of a handle: destroys the object in the library it came from, which it keeps
// loaded until then.
struct Release {
  std::shared_ptr<Library> lib;
  BOOL (Library::*destroy)(void*) const;
  void operator()(void* handle) const { ((*lib).*destroy)(handle); }
};

dds::Handle Own(std::shared_ptr<Library> lib, BOOL (Library::*destroy)(void*) const, void* raw) {
  return dds::Handle(raw, Release{std::move(lib), destroy});
}

// The library a handle was made by.
const Library& LibraryOf(const dds::Handle& handle) { return *std::get_deleter<Release>(handle)->lib; }

// A live handle of a topic of the given family; empty otherwise.
dds::Handle HandleOf(const std::shared_ptr<dds::DDSTopic>& topic, dds::DDSType type) {
  if (topic == nullptr || topic->Type != type) return nullptr;
  return topic->P();
}

// Clears a topic's handle (released now, or by the call still holding it) and closes its
// queue; false when there was nothing to release.
bool ReleaseHandle(const std::shared_ptr<dds::DDSTopic>& topic, dds::DDSType type) {
  if (topic == nullptr || topic->Type != type) return false;
  dds::Handle handle = topic->TakeP();
  if (handle == nullptr) return false;
  topic->C.Close();
  return true;
}

struct FreeText {
  const Library* lib;
  void operator()(char* text) const { lib->Free(text); }
};

}  // namespace

Engine::Engine(EngineOptions options) : options_(options) {}

Engine::~Engine() = default;

void Engine::Init() {
  std::call_once(init_once_, [this] {
    try {
      const std::string soName = LibraryName();
      logger::Log().Infof("so name: %s", soName);
      std::shared_ptr<Library> lib = Library::Load(soName.c_str());
      if (lib == nullptr) {
        logger::Log().Infof("init quorrel failed");
        return;
      }
      {
        std::lock_guard lock(mu_);
        init_ = true;
        lib_ = lib;
      }
      lib->SetLogCallback();
    } catch (...) {
      logger::Log().Infof("init quorrel failed");
    }
  });
}

bool Engine::IsInit() const {
  std::lock_guard lock(mu_);
  return init_;
}

std::shared_ptr<Library> Engine::Lib() const {
  std::lock_guard lock(mu_);
  return lib_;
}

template <class Make>
tovra::Result<void*> Engine::Create(Make make, const tovra::ContextPtr& ctx) const {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (ctx != nullptr && ctx->Done()) return tovra::Fail(ctx->Err());
    // A throw on the way into the library (no memory left) is a failed attempt too.
    try {
      if (void* handle = make()) return handle;
    } catch (...) {
      tovra::LogLoopFailure("create topic attempt failed: %s");
    }
    if (ctx == nullptr) {
      std::this_thread::sleep_for(options_.RetryWait);
    } else if (ctx->WaitFor(options_.RetryWait)) {
      return tovra::Fail(ctx->Err());
    }
  }
  return tovra::Fail("topic not create");
}

tovra::Result<std::shared_ptr<dds::DDSTopic>> Engine::CreateCommonSubscriber(const std::string& topicName,
                                                                             std::uint32_t domainId,
                                                                             const tovra::ContextPtr& ctx) {
  std::shared_ptr<Library> lib = Lib();
  if (lib == nullptr) return tovra::Fail("quorrel not init");
  std::shared_ptr<dds::DDSTopic> topic = dds::NewDDSTopic(dds::DDSTypeSubscriber, topicName, domainId);
  // Registered first: the library may deliver as soon as it has initialised the subscriber.
  dds::GetTopic().Add(topic);
  tovra::Result<void*> raw =
      Create([&] { return lib->CreateCommonSubscriber(topicName.c_str(), domainId, topic->Id); }, ctx);
  if (!raw) {
    dds::GetTopic().Remove(topic->Id);
    topic->C.Close();
    return tovra::Fail(raw.error());
  }
  topic->SetP(Own(std::move(lib), &Library::DestroyCommonSubscriber, *raw));
  return topic;
}

bool Engine::DestroyCommonSubscriber(const std::shared_ptr<dds::DDSTopic>& topic) {
  if (topic == nullptr || topic->Type != dds::DDSTypeSubscriber) return false;
  dds::Handle handle = topic->TakeP();
  if (handle == nullptr) return false;
  // Closing first lets a listener thread that waits on a full queue return, which the
  // library's destroy waits for.
  topic->C.Close();
  handle.reset();
  dds::GetTopic().Remove(topic->Id);
  return true;
}

tovra::Result<std::shared_ptr<dds::DDSTopic>> Engine::CreateCommonPublisher(const std::string& topicName,
                                                                            std::uint32_t domainId) {
  std::shared_ptr<Library> lib = Lib();
  if (lib == nullptr) return tovra::Fail("quorrel not init");
  tovra::Result<void*> raw = Create([&] { return lib->CreateCommonPublisher(topicName.c_str(), domainId); }, nullptr);
  if (!raw) return tovra::Fail(raw.error());
  std::shared_ptr<dds::DDSTopic> topic = dds::NewDDSTopic(dds::DDSTypeCommon, topicName, domainId);
  topic->SetP(Own(std::move(lib), &Library::DestroyCommonPublisher, *raw));
  return topic;
}

bool Engine::PublishCommonMessage(const std::shared_ptr<dds::DDSTopic>& topic, const std::string& msg) {
  dds::Handle handle = HandleOf(topic, dds::DDSTypeCommon);
  if (handle == nullptr) return false;
  return LibraryOf(handle).PublishCommonMessage(handle.get(), msg.c_str()) != 0;
}

bool Engine::DestroyCommonPublisher(const std::shared_ptr<dds::DDSTopic>& topic) {
  return ReleaseHandle(topic, dds::DDSTypeCommon);
}

tovra::Result<std::shared_ptr<dds::DDSTopic>> Engine::CreateRpcClient(const std::string& topicName,
                                                                      const tovra::ContextPtr& ctx) {
  std::shared_ptr<Library> lib = Lib();
  if (lib == nullptr) return tovra::Fail("quorrel not init");
  tovra::Result<void*> raw = Create([&] { return lib->CreateRpcClient(topicName.c_str()); }, ctx);
  if (!raw) return tovra::Fail(raw.error());
  std::shared_ptr<dds::DDSTopic> topic = dds::NewDDSTopic(dds::DDSTypeRpc, topicName, 0);
  topic->SetP(Own(std::move(lib), &Library::DestroyRpcClient, *raw));
  return topic;
}

app::DDSRpcResponse Engine::SendRpcRequest(const std::shared_ptr<dds::DDSTopic>& topic, const std::string& request) {
  app::DDSRpcResponse reply{.Result = false, .Code = kNoHandleCode, .Message = "topic not create", .TaskResult = "{}"};
  // Held to the end of the call: a destroy meanwhile leaves the client to this call.
  dds::Handle handle = HandleOf(topic, dds::DDSTypeRpc);
  if (handle == nullptr) return reply;
  std::string text;
  {
    std::lock_guard turn(topic->Calls);
    // Destroyed while this call waited for its turn.
    if (topic->P() == nullptr) return reply;
    const Library& lib = LibraryOf(handle);
    std::unique_ptr<char, FreeText> owned(lib.SendRpcRequest(handle.get(), request.c_str()), FreeText{&lib});
    if (owned != nullptr) text = owned.get();
  }
  reply.Code = kBadReplyCode;
  reply.Message = "failed to parse json";
  // Keys of the right type replace the preset; a text that is no JSON leaves it.
  (void)tovra::Unmarshal(text, reply);
  return reply;
}

bool Engine::DestroyRpcClient(const std::shared_ptr<dds::DDSTopic>& topic) {
  return ReleaseHandle(topic, dds::DDSTypeRpc);
}

void Engine::Deinit() {
  std::shared_ptr<Library> lib;
  {
    std::lock_guard lock(mu_);
    lib = std::move(lib_);
  }
  // Closed here unless a handle or a running call still holds it.
  lib.reset();
}

Engine& NewEngine() {
  // Never destroyed: tasks may use the bridge until the process ends.
  static Engine* const engine = new Engine();
  return *engine;
}

}  // namespace engine
