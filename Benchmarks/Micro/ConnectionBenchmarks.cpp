// Hot paths of the connection layer: reading rows of mixed values and encoding grid text.
#include "OrvikCore/Database/SQLiteConnection.h"
#include "OrvikCore/Database/SpreadsheetCodec.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace orvik;

// Both benchmarks build their input once, ahead of the timed loop, and report their rate in rows,
// counting one full pass over the input per iteration.
static void ReadRows(benchmark::State& state) {
    SQLiteConnection::Options options;
    options.readOnly = false;
    options.inMemory = true;
    auto db = SQLiteConnection::open(QString(), options);
    db->execute(QByteArrayLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)"));
    // The recursion stops once n reaches 10000, so ids run from 1 to 10000; row 3 gets a score of
    // 1.5.
    db->execute(QByteArrayLiteral(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10000) "
        "INSERT INTO t SELECT n, printf('name %d with some text', n), n * 0.5, zeroblob(64) FROM c"));
    for (auto _ : state) {
        // Preparing inside the loop makes SQL compilation part of the measured time.
        auto statement = db->prepare(QByteArrayLiteral("SELECT id, name, score, data FROM t"));
        std::int64_t bytes = 0;
        while (statement.step())
            for (const SQLiteValue& value : statement.row())
                bytes += value.memorySize();
        // Without this use of the sum, the compiler could drop the work that computes it.
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(ReadRows);

static void EncodeAndDecodeGrid(benchmark::State& state) {
    QList<QStringList> records;
    // The middle field contains the tab that separates fields below.
    for (int r = 0; r < 5000; ++r)
        records.append({QString::number(r), QStringLiteral("text with \"quotes\" and\ttabs"), QString()});
    for (auto _ : state) {
        QString text = SpreadsheetCodec::encode(records, u'\t');
        benchmark::DoNotOptimize(SpreadsheetCodec::decode(text, u'\t'));
    }
    // Must match the record count above; one item is a record both encoded and decoded.
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(EncodeAndDecodeGrid);
