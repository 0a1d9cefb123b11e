// data/stats_channel.so: the gRPC client of the core's statistics service behind the C interface of
// app/services/vpn/stats_channel_api.h. Free of Qt; the only library here that links gRPC.
#include "app/services/vpn/stats_channel_api.h"

#include <grpc/support/cpu.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#if defined(__ELF__)
// gRPC sizes its event-engine pool by the number of cores and starts the whole pool with the
// first channel: one thread per core (15 on a 15-core machine) for a channel that carries one
// small unary call at a time. No setting or channel argument of this gRPC version changes that.
// This definition takes the place of libgpr's for the libraries the plug-in brings in (the dynamic
// linker looks in a loaded library before its dependencies), so gRPC starts its smallest pool (two
// threads) and at most two executor threads. Where gRPC was already loaded into the process by
// someone else, libgpr's own count stays in force; nothing but the number of threads depends on it.
// Exported, or the dynamic linker would not see it.
__attribute__((visibility("default"))) unsigned gpr_cpu_num_cores(void) {
  return 1;
}
#endif

struct VedovoziStatsChannel {
  std::shared_ptr<grpc::Channel> channel;
};

namespace {

// One call in flight; owned by the completion thread from Finish() on.
struct Call {
  std::shared_ptr<grpc::Channel> channel;  // kept until the call has ended
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
  VedovoziStatsDone done = nullptr;
  void* doneContext = nullptr;
};

void finish(Call& call) {
  std::string bytes;
  if (call.status.ok()) {
    std::vector<grpc::Slice> slices;
    if (call.response.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  const std::string& message = call.status.error_message();
  call.done(call.doneContext, static_cast<int>(call.status.error_code()), message.data(), message.size(),
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Completions of every call, on one thread of its own. (A completion queue rather than gRPC's
// callback interface: the latter can abort the process when the core dies during a call.)
struct CompletionThread {
  grpc::CompletionQueue queue;
  CompletionThread() {
    std::thread thread([this] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "stats-channel");
#endif
      void* tag = nullptr;
      bool ok = false;
      while (queue.Next(&tag, &ok)) {
        std::unique_ptr<Call> call(static_cast<Call*>(tag));
        finish(*call);
      }
    });
    thread.detach();
  }
};

grpc::CompletionQueue& completions() {
  // Lives for the whole process (the plug-in is never unloaded): calls may still end while it
  // shuts down.
  static CompletionThread* thread = new CompletionThread;
  return thread->queue;
}

}  // namespace

int vedovozi_stats_api_version(void) {
  return VEDOVOZI_STATS_API_VERSION;
}

VedovoziStatsChannel* vedovozi_stats_channel_open(const char* target, int idle_timeout_ms) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, idle_timeout_ms);
  // The statistics service is on loopback; a proxy from the environment must never carry it.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto* out = new VedovoziStatsChannel;
  out->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  return out;
}

void vedovozi_stats_channel_call(VedovoziStatsChannel* channel, const char* method, const uint8_t* request,
                                 size_t request_length, int deadline_ms, VedovoziStatsDone done,
                                 void* context) {
  auto call = std::make_unique<Call>();
  call->channel = channel->channel;
  call->done = done;
  call->doneContext = context;
  grpc::Slice slice(request, request_length);
  call->request = grpc::ByteBuffer(&slice, 1);
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
  grpc::GenericStub stub(call->channel);
  call->reader = stub.PrepareUnaryCall(&call->context, method, call->request, &completions());
  call->reader->StartCall();
  Call* raw = call.release();  // the completion thread's from here on
  raw->reader->Finish(&raw->response, &raw->status, raw);
}

void vedovozi_stats_channel_close(VedovoziStatsChannel* channel) {
  // gRPC closes the channel when its last reference (this one or a call's) goes.
  delete channel;
}
