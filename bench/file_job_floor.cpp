// The trivial program whose starts are the floor of bench/file_job_bench: it does nothing.
int main() {
    return 0;
}
