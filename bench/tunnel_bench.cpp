// Raw tunnel relay throughput over loopback, beside a direct loopback connection as the baseline:
// the ratio is what the relay costs.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tunnels/tunnel.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace corvane::proxy;

constexpr std::size_t kChunkBytes = 8 << 20;

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& far_io, asio::io_context& near_io) {
  tcp::acceptor acceptor(near_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket far(far_io);
  far.connect(acceptor.local_endpoint());
  return {std::move(far), acceptor.accept()};
}

// Sends one chunk from `from` and reads it whole at `to`, per iteration.
void pump_chunks(benchmark::State& state, tcp::socket& from, tcp::socket& to) {
  const std::string chunk(kChunkBytes, 'x');
  std::string received(kChunkBytes, '\0');
  for (auto _ : state) {
    std::thread writer([&] { asio::write(from, asio::buffer(chunk)); });
    asio::read(to, asio::buffer(received));
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_LoopbackDirect(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = socket_pair(io, io);
  pump_chunks(state, a, b);
}
BENCHMARK(BM_LoopbackDirect)->UseRealTime();

void BM_RawTunnelRelay(benchmark::State& state) {
  asio::io_context blocking_io, runtime_io;
  auto work = asio::make_work_guard(runtime_io);
  auto [client, client_near] = socket_pair(blocking_io, runtime_io);
  auto [origin, origin_near] = socket_pair(blocking_io, runtime_io);
  asio::co_spawn(
      runtime_io,
      tunnel_connection_with_stream(UpgradedConnection{make_byte_stream(std::move(client_near)), {}},
                                    make_byte_stream(std::move(origin_near))),
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime_io.run(); });

  pump_chunks(state, client, origin);

  client.close();
  origin.close();
  work.reset();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_RawTunnelRelay)->UseRealTime();

}  // namespace
