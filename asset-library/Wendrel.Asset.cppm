export module Wendrel.Asset;
export import Wendrel.Math;
export import :Compression;
export import :Texture;
export import :Mesh;
