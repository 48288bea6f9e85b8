// Times the registry's own work on archives in memory and prints the figures, in milliseconds, as JSON.
// Usage: registry_timings CACHE_FOLDER

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/core.h>

#include "platform/os/environment.h"
#include "services/data_sources/registry/registry.h"

namespace tavrinox {
namespace {

// Has ROWS patients, the same as every other such source, and takes DELAY milliseconds for each answer.
class MemorySource : public BaseDataSource {
public:
    MemorySource(Json config, std::string key)
        : BaseDataSource("memory", "Memory", std::move(config), std::move(key))
    {
    }

    void initialize() override { mark_available(); }

    // Ignores the search text and the limit and hands over its whole stock, so the registry gets
    // all ROWS records whatever was asked.
    std::vector<Json> list_patients(const std::string&, int) override
    {
        wait();
        // Moving the stock out leaves it empty. Without another stock_up() the next call builds
        // its rows here, inside the time being measured.
        return stock_.empty() ? make_rows() : std::move(stock_);
    }

    std::optional<Json> get_patient_details(const std::string& id) override
    {
        wait();
        return make_row(std::stoi(id));
    }

    // Builds the next answer ahead, so that its time is not counted as the registry's.
    void stock_up() { stock_ = make_rows(); }

private:
    void wait() const { std::this_thread::sleep_for(std::chrono::milliseconds(setting_int(config(), "DELAY", 0))); }

    // Every other patient has no card number and is matched by name, which costs more.
    Json make_row(int number) const
    {
        // The remainders keep each date valid: the day stays within 1 to 28 and the month within 1
        // to 12. Number 30 with (1930, 89) gives day 1 + 2, month 1 + 6 and year 1930 + 30, so
        // "03.07.1960".
        const auto date = [&](int first_year, int years) {
            return fmt::format("{:02}.{:02}.{}", 1 + number % 28, 1 + number % 12, first_year + number % years);
        };
        // The record depends on the number alone, so sources with the same ROWS return equal
        // patients for the registry to merge. Number 31 gets the card "A-31", number 30 an empty
        // one.
        return make_patient_record({std::to_string(number), fmt::format("{:036}", number),
                                    fmt::format("Müller-Lüdenscheidt {}", number), "Jürgen", date(1930, 89),
                                    number % 2 ? fmt::format("A-{}", number) : "", date(2000, 23)});
    }

    std::vector<Json> make_rows() const
    {
        std::vector<Json> rows;
        // Counts down from ROWS to 1, so the highest number comes first. A ROWS of 0 gives an
        // empty list.
        for (int number = setting_int(config(), "ROWS", 0); number > 0; --number)
            rows.push_back(make_row(number));
        return rows;
    }

    // The answer built ahead by stock_up() and used up by the next list_patients(); empty means
    // that rows are built on demand.
    std::vector<Json> stock_;
};

std::unique_ptr<DataSourceRegistry> make_registry(const char* cache, int rows, std::initializer_list<int> delays)
{
    Json config = Json::object();
    // The size is read before the new entry goes in, so the keys run s0, s1 and so on. Delays {70,
    // 80, 90, 100} make four sources, s0 to s3.
    for (const int delay : delays)
        config[fmt::format("s{}", config.size())] = {
            {"ENABLED", true}, {"TYPE", "memory"}, {"ROWS", rows}, {"DELAY", delay}};
    auto registry =
        std::make_unique<DataSourceRegistry>(SourceTypes{source_type<MemorySource>("memory")}, config, cache);
    registry->load();
    registry->initialize();
    return registry;
}

// Takes the third smallest of five searches. `before_each` runs ahead of the clock, so preparation
// there does not count.
double median_search_time(DataSourceRegistry& registry, const std::function<void()>& before_each = [] { })
{
    std::vector<double> times;
    while (times.size() < 5) {
        before_each();
        const auto start = std::chrono::steady_clock::now();
        registry.list_patients("ü");
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

Json measure(const char* cache)
{
    Json figures;
    auto registry = make_registry(cache, 50'000, {0, 0});
    // Each search uses up the stock, so it is refilled before every round. The cast relies on
    // make_registry() registering no other type than MemorySource.
    figures["merge"] = median_search_time(*registry, [&] {
        for (const SourcePtr& source : registry->sources())
            static_cast<MemorySource&>(*source).stock_up();
    });

    // One source of 100 ms is the yardstick for the four below. Asked at the same time, those also
    // take about 100 ms; asked in turn, they would take 70 + 80 + 90 + 100 = 340 ms.
    figures["slowest_source"] = median_search_time(*make_registry(cache, 20, {100}));
    figures["fan_out"] = median_search_time(*make_registry(cache, 20, {70, 80, 90, 100}));

    // The new registry is complete before the assignment destroys the one with 50,000 rows per
    // source.
    registry = make_registry(cache, 20, {5, 5});
    figures["idle_search"] = median_search_time(*registry);
    // Both search figures come from this one registry, so what sets them apart is the 200 rounds
    // of prefetching between them. Each details answer of a source takes 5 ms.
    for (int search = 0; search < 200; ++search)
        registry->prefetch_patient_details(registry->list_patients("ü"), 20);
    figures["search_during_prefetch"] = median_search_time(*registry);
    return figures;
}

} // namespace
} // namespace tavrinox

int main(int argc, char** argv)
{
    const auto arguments = tavrinox::os::start_process(argc, argv);
    std::cout << tavrinox::measure(arguments.back().c_str()) << '\n';
}
