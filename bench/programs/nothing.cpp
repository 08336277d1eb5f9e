// The cheapest program to start: the floor of the file job benchmark. It does nothing.
int main() {
    return 0;
}
