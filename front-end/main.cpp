// The wendrel-build command: hands its arguments to the library and exits with its answer.
import Wendrel.Build;

int main(int argc, char** argv)
{
    Wendrel::RunAndExit(argc, argv);
}
