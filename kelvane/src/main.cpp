#include <cstdio>

int main() {
    std::fputs("Error: kelvane is not built yet\n", stderr);
    return 1;
}
