// A trivial compiled entity: prints one line naming its action and entity, and succeeds.
// Linked statically, so that starting it costs as little as a program can.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::printf("%s %s done\n", argv[1], argv[2]);
    return 0;
}
