// Base of the slice deliveries: the fields carried from vusk to vusk.
#include "delivery/brokerdeliver.h"

BrokerDeliver::BrokerDeliver(char const* name) : QuarloComponent(name) {}

BrokerDeliver::~BrokerDeliver() = default;

Json::Value BrokerDeliver::params() const {
    std::lock_guard<std::mutex> g(fields_);
    return params_;
}
void BrokerDeliver::set_params(Json::Value const& v) {
    std::lock_guard<std::mutex> g(fields_);
    params_ = v;
}
std::string BrokerDeliver::description() const {
    std::lock_guard<std::mutex> g(fields_);
    return description_;
}
void BrokerDeliver::set_description(std::string const& v) {
    std::lock_guard<std::mutex> g(fields_);
    description_ = v;
}
std::string BrokerDeliver::profile_id() const {
    std::lock_guard<std::mutex> g(fields_);
    return profile_id_;
}
void BrokerDeliver::set_profile_id(std::string const& v) {
    std::lock_guard<std::mutex> g(fields_);
    profile_id_ = v;
}
std::string BrokerDeliver::failover_id() const {
    std::lock_guard<std::mutex> g(fields_);
    return failover_id_;
}
void BrokerDeliver::set_failover_id(std::string const& v) {
    std::lock_guard<std::mutex> g(fields_);
    failover_id_ = v;
}
long long BrokerDeliver::start_timestamp() const {
    std::lock_guard<std::mutex> g(fields_);
    return start_timestamp_;
}
void BrokerDeliver::set_start_timestamp(long long ms) {
    std::lock_guard<std::mutex> g(fields_);
    start_timestamp_ = ms;
}
bool BrokerDeliver::use_mtr() const {
    std::lock_guard<std::mutex> g(fields_);
    return use_mtr_;
}
void BrokerDeliver::set_use_mtr(bool on) {
    std::lock_guard<std::mutex> g(fields_);
    use_mtr_ = on;
}
Json::Value BrokerDeliver::vusk_info() const {
    std::lock_guard<std::mutex> g(fields_);
    return vusk_info_;
}
void BrokerDeliver::set_vusk_info(Json::Value const& v) {
    std::lock_guard<std::mutex> g(fields_);
    vusk_info_ = v;
}
