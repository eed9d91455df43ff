#include <cstdio>

int main() {
    std::fputs("Error: kelvanectl is not built yet\n", stderr);
    return 1;
}
