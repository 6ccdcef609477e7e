// Decodes a reference-dense mixed Chinese/English text of about 3.5 MB several times and
// prints the median time. bench/bench_references.sh runs it next to CPython's
// html.unescape on the same input and compares the outputs.
//
// Usage: bench_references [--runs N] [--write-input FILE] [--write-output FILE]

#include "core/html_references.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixed-seed generator so every run (and every machine) decodes the same text.
struct SplitMix64
{
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return std::size_t(next() % n); }
};

// Replies as the service sends them: escaped markup and punctuation, legacy names without
// ';', longest-match cases, astral and two-code-point values, numeric references in
// every form including the ones the tokenizer repairs, and ampersands that are no
// reference at all. Controls and noncharacters are left out: html.unescape drops them
// where the tokenizer keeps them, and the outputs must match byte for byte.
const char *const kReferences[] = {
    "&amp;",      "&lt;",
    "&gt;",       "&quot;",
    "&#39;",      "&#x27;",
    "&nbsp;",     "&nbsp",
    "&copy",      "&reg;",
    "&hellip;",   "&mdash;",
    "&ndash;",    "&ldquo;",
    "&rdquo;",    "&lsquo;",
    "&rsquo;",    "&middot;",
    "&times;",    "&divide;",
    "&plusmn;",   "&deg;",
    "&euro;",     "&yen;",
    "&frac12",    "&sup23",
    "&notit;",    "&notin;",
    "&ltimes;",   "&NotEqualTilde;",
    "&fjlig;",    "&Afr;",
    "&Zopf;",     "&CounterClockwiseContourIntegral;",
    "&amp;quot;", "&amp;amp;",
    "&#x4E2D;",   "&#25991;",
    "&#128512;",  "&#x1F600",
    "&#X1f4a1;",  "&#150;",
    "&#x80;",     "&#x9F",
    "&#0;",       "&#xD800;",
    "&#x110000;", "&#99999999999;",
    "&#10;",      "&#9;",
    "&#;",        "&#x;",
    "&foo;",      "&zzz",
    "&",          "AT&T",
    "Q&A",        "&#38;lt;",
    "&hellip",
};

const char *const kChinese[] = {
    "你好", "世界", "翻译", "润色", "中文", "文本", "助手",   "模型",   "结果",   "问题", "服务",
    "请求", "回复", "字符", "引用", "解析", "写作", "学术化", "口语化", "正式化", "表达", "句子",
};

const char *const kEnglish[] = {
    "the",       "quick",     "reply",   "service",   "translate", "polish", "text",    "model",  "answer",
    "character", "reference", "writing", "assistant", "window",    "result", "history", "Ondrel",
};

const char *const kSeparators[] = {" ", " ", " ", "，", "。", ", ", ". ", "\n", "😀", "𝔄"};

template <std::size_t N>
const char *pick(SplitMix64 &rng, const char *const (&list)[N])
{
    return list[rng.below(N)];
}

QString build_input(std::size_t target_utf8_bytes, std::size_t &references)
{
    SplitMix64 rng{20240607};
    std::string text;
    text.reserve(target_utf8_bytes + 64);
    references = 0;
    while (text.size() < target_utf8_bytes) {
        const std::size_t roll = rng.below(10);
        if (roll < 4) {
            text += pick(rng, kReferences);
            ++references;
        } else if (roll < 7) {
            text += pick(rng, kChinese);
        } else {
            text += pick(rng, kEnglish);
        }
        text += pick(rng, kSeparators);
    }
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool write_file(const char *path, const QString &text)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 21;
    const char *input_path = nullptr;
    const char *output_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--runs") == 0 && has_value) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--write-input") == 0 && has_value) {
            input_path = argv[++i];
        } else if (std::strcmp(argv[i], "--write-output") == 0 && has_value) {
            output_path = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--write-input FILE] [--write-output FILE]\n", argv[0]);
            return 2;
        }
    }

    std::size_t references = 0;
    const QString input = build_input(3'500'000, references);
    if (input_path && !write_file(input_path, input)) {
        std::fprintf(stderr, "cannot write %s\n", input_path);
        return 1;
    }

    std::vector<double> ms;
    QString output;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        output = ondrel::resolve_html_references(input);
        const auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];

    if (output_path && !write_file(output_path, output)) {
        std::fprintf(stderr, "cannot write %s\n", output_path);
        return 1;
    }
    std::printf("input: %.2f MB UTF-8, %lld UTF-16 units, %zu references -> %lld units\n",
                double(input.toUtf8().size()) / 1e6, static_cast<long long>(input.size()), references,
                static_cast<long long>(output.size()));
    std::printf("resolve_html_references: median %.3f ms, min %.3f ms over %d runs (%.0f MB/s)\n", median, ms.front(),
                runs, double(input.size()) * 2 / 1e3 / median);
    std::printf("median_ms=%.4f\n", median);
    return 0;
}
