#include "server.h"

int main() {
    morl::startServer();
    return 0;
}
