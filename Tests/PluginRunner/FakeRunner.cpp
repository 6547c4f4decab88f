// A stand-in runner for the runtime's tests, scripted by the request's "source".
int main() { return 1; }
