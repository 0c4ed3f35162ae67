export module Wendrel.Math;
import std;

export namespace Wendrel {

// A fixed-size vector of N components of T, aligned to Alignment bytes.
// With the natural alignment it is tightly packed: Vector<std::uint8_t, 4, 4>
// is one RGBA texel of 4 bytes, Vector<float, 3, 4> three floats of 12 bytes.
template<typename T, std::size_t N, std::size_t Alignment = alignof(T)>
struct alignas(Alignment) Vector {
    static_assert(N > 0, "a vector has at least one component");
    static_assert(Alignment >= alignof(T) && (Alignment & (Alignment - 1)) == 0,
                  "alignment must be a power of two no smaller than the component's");

    T v[N]{};

    constexpr T& operator[](std::size_t i) { return v[i]; }
    constexpr const T& operator[](std::size_t i) const { return v[i]; }
    static constexpr std::size_t size() { return N; }

    constexpr T& x() requires (N >= 1) { return v[0]; }
    constexpr T& y() requires (N >= 2) { return v[1]; }
    constexpr T& z() requires (N >= 3) { return v[2]; }
    constexpr T& w() requires (N >= 4) { return v[3]; }
    constexpr const T& x() const requires (N >= 1) { return v[0]; }
    constexpr const T& y() const requires (N >= 2) { return v[1]; }
    constexpr const T& z() const requires (N >= 3) { return v[2]; }
    constexpr const T& w() const requires (N >= 4) { return v[3]; }

    friend constexpr bool operator==(const Vector& a, const Vector& b) {
        for (std::size_t i = 0; i < N; ++i)
            if (!(a.v[i] == b.v[i])) return false;
        return true;
    }
    friend constexpr Vector operator+(Vector a, const Vector& b) {
        for (std::size_t i = 0; i < N; ++i) a.v[i] += b.v[i];
        return a;
    }
    friend constexpr Vector operator-(Vector a, const Vector& b) {
        for (std::size_t i = 0; i < N; ++i) a.v[i] -= b.v[i];
        return a;
    }
    friend constexpr Vector operator*(Vector a, T s) {
        for (std::size_t i = 0; i < N; ++i) a.v[i] *= s;
        return a;
    }
    friend constexpr Vector operator/(Vector a, T s) {
        for (std::size_t i = 0; i < N; ++i) a.v[i] /= s;
        return a;
    }
    constexpr Vector& operator+=(const Vector& b) { return *this = *this + b; }
};

template<typename T, std::size_t N, std::size_t A>
constexpr T Dot(const Vector<T, N, A>& a, const Vector<T, N, A>& b) {
    T sum{};
    for (std::size_t i = 0; i < N; ++i) sum += a[i] * b[i];
    return sum;
}

template<typename T, std::size_t N, std::size_t A>
T Length(const Vector<T, N, A>& a) {
    return std::sqrt(Dot(a, a));
}

template<typename T, std::size_t N, std::size_t A>
bool IsFinite(const Vector<T, N, A>& a) {
    for (std::size_t i = 0; i < N; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

using Float2 = Vector<float, 2, 4>;
using Float3 = Vector<float, 3, 4>;
using RGBA8 = Vector<std::uint8_t, 4, 4>;

static_assert(sizeof(RGBA8) == 4 && sizeof(Float2) == 8 && sizeof(Float3) == 12);

} // namespace Wendrel
