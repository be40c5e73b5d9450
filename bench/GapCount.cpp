// Counts dropouts in a recording of a steady tone: raw 16-bit mono samples, cut into 5 ms
// windows; a window whose RMS falls below a tenth of the median (20 dB down) is a gap. A
// dropout of 5 ms or more always empties a whole window; the tone at any phase is far above
// the line. The first two seconds after the tone's onset are left out (start-up).
//   gap_count FILE RATE
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gap_count FILE RATE\n");
        return 2;
    }
    const long rate = std::atol(argv[2]);
    std::ifstream in(argv[1], std::ios::binary);
    if (!in || rate <= 0) {
        std::fprintf(stderr, "gap_count: %s: cannot read\n", argv[1]);
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = std::int16_t(std::uint8_t(bytes[2 * i]) | (std::uint8_t(bytes[2 * i + 1]) << 8));
    const std::size_t window = std::size_t(rate / 200);
    std::vector<double> levels;
    for (std::size_t at = 0; at + window <= s.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += double(s[i]) * s[i];
        levels.push_back(std::sqrt(sum / double(window)));
    }
    std::size_t onset = 0;
    while (onset < levels.size() && levels[onset] < 1000) ++onset;
    const std::size_t from = onset + 400;  // two seconds of windows
    if (from >= levels.size()) {
        std::fprintf(stderr, "gap_count: %s: no tone\n", argv[1]);
        return 1;
    }
    std::vector<double> steady(levels.begin() + long(from), levels.end());
    std::vector<double> sorted = steady;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    // The recording ends with the tone's last window: whatever follows the program's end
    // is not part of the run.
    while (!steady.empty() && steady.back() < median / 10) steady.pop_back();
    long gaps = 0, longest = 0, run = 0;
    auto report = [&](std::size_t End) {
        if (run > 0 && gaps <= 20)
            std::printf("gap at %.3f s after the onset, %ld ms\n",
                        double(from - onset + End - std::size_t(run)) * double(window) / double(rate), run * 5);
    };
    for (std::size_t i = 0; i < steady.size(); ++i) {
        if (steady[i] < median / 10) {
            if (run == 0) ++gaps;
            longest = std::max(longest, ++run);
        } else {
            report(i);
            run = 0;
        }
    }
    std::printf("%ld gaps in %.1f s of tone (longest %ld ms), median level %.0f\n", gaps,
                double(steady.size()) * double(window) / double(rate), longest * 5, median);
    return 0;
}
