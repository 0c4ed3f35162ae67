// The build system's module: project files import it to describe themselves.
export module Wendrel.Build;

export import :Shader;
export import :Platform;
export import :Interface;
export import :Implementation;
export import :External;
export import :Clang;
export import :Test;
export import :Progress;
export import :Asset;
