// install_bench_server FILE: serves FILE at /game.zip on 127.0.0.1 with a Content-Length,
// in 1 MiB pieces straight from a read-only mapping, until it is stopped. Prints the port.
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

// The mapping and the descriptor are never released: the response callbacks read from them for as
// long as the server runs, which is until the process is stopped.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: install_bench_server FILE\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // An empty file ends here too, since mmap refuses a length of 0.
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    const char* data = static_cast<const char*>(mapped);

    httplib::Server server;
    server.Get("/game.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/zip",
                                 [data, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Capped at 1 MiB and at the end of the file: 2.5 MiB goes
                                     // out as 1, 1 and 0.5 MiB.
                                     const std::size_t n = std::min<std::size_t>({length, size - offset, 1u << 20});
                                     return sink.write(data + offset, n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "cannot bind a loopback port\n");
        return 1;
    }
    std::printf("%d\n", port);
    // Through a pipe stdout is fully buffered, and the next call blocks, so without the flush a
    // waiting script would not see the port.
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
