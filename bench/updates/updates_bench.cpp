// What an update costs the user's machine: verifying and unpacking an archive of the client's size
// (the UI is blocked meanwhile, behind "Installing…"), and downloading it over loopback.
#include <benchmark/benchmark.h>

#include "app/services/update_service.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_env.h"
#include "tests/support/update_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace vedovozi {
namespace {

struct Setup {
  QTemporaryDir dir;
  test::SigningKey key = test::newSigningKey();
  QString archivePath;
  QByteArray archive;

  // An archive like the client's: a library of the given size, a program and 60 small files.
  explicit Setup(int libraryMb) {
    // Machine code barely compresses: random bytes in the first half, a repeated pattern after.
    QByteArray library(libraryMb * 1048576, '\0');
    QRandomGenerator(1).fillRange(reinterpret_cast<quint32*>(library.data()), library.size() / 8);
    for (qsizetype i = library.size() / 2; i < library.size(); ++i) library[i] = char(i % 251);
    QList<test::ZipEntry> entries{{QStringLiteral("revididi_voduzi"), QByteArray(300000, 'p'), false, 0755},
                                  {QStringLiteral("data/app.so"), library}};
    for (int i = 0; i < 60; ++i)
      entries.append({QStringLiteral("data/lumen_assets/flags/f%1.svg").arg(i), QByteArray(2000, 's')});
    archive = test::makeZip(entries);
    archivePath = dir.path() + QStringLiteral("/client.zip");
    QDir().mkpath(dir.path() + QStringLiteral("/install"));
    UpdateEnvironment& env = UpdateService::environment();
    env.publicKey = [this] { return key.publicKey; };
    env.programPath = [this] { return dir.path() + QStringLiteral("/install/revididi_voduzi"); };
    env.tempDir = [this] { return dir.path(); };
  }
  void writeArchive() {
    test::writeFile(archivePath, archive);
    test::writeFile(archivePath + QStringLiteral(".sig"), test::sign(key, archive));
  }
};

void BM_VerifyAndStage(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  setup.writeArchive();
  const QString staging = setup.dir.path() + QStringLiteral("/install/_update_staging");
  for (auto _ : state) UpdateService::_verifyAndStage(setup.archivePath, staging);
  state.counters["archive_MB"] = double(setup.archive.size()) / 1048576;
  state.SetBytesProcessed(state.iterations() * setup.archive.size());
}
BENCHMARK(BM_VerifyAndStage)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_DownloadOverLoopback(benchmark::State& state) {
  Setup setup(20);
  test::LoopbackHttp http;
  http.on("/client.zip", test::HttpAnswer{.body = setup.archive});
  http.on("/client.zip.sig", test::HttpAnswer{.body = test::sign(setup.key, setup.archive)});
  int reports = 0;
  for (auto _ : state) {
    const QString path = test::await(UpdateService::download(http.url(QStringLiteral("/client.zip")),
                                                             [&](double, const QString&) { ++reports; }));
    // Each download has a folder of its own: gone before the next, or 20 MB stay per iteration.
    state.PauseTiming();
    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    state.ResumeTiming();
  }
  state.counters["progress_reports"] = double(reports) / double(state.iterations());
  state.SetBytesProcessed(state.iterations() * setup.archive.size());
}
BENCHMARK(BM_DownloadOverLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vedovozi

int main(int argc, char** argv) {
  vedovozi::test::isolateProcess();
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
