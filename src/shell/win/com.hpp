// COM helpers of the WebView2 backend: owning pointers, one handler class for every
// completion and event callback of WebView2, and HRESULTs as error texts.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include "WebView2.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace velmora::shell::win {

using Microsoft::WRL::ComPtr;

// mingw-w64's WRL has ComPtr but no Callback: a handler interface of WebView2 has one
// Invoke(...) method, whose parameters this class takes from the interface itself and
// hands to a std::function. Its IID is given by the caller, since mingw-w64's MIDL
// declarations carry no __uuidof.
template <class Interface, class Invoke = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;
    Handler(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    ~Handler() = default;
    const IID iid_;
    Function function_;
    std::atomic<ULONG> references_{1};
};

// Owns `object` with the reference it came with. mingw-w64's ComPtr::Attach adds a reference
// of its own (Microsoft's does not), so an attached new object would never be freed.
template <class Interface>
ComPtr<Interface> adopt(Interface* object) {
    ComPtr<Interface> owned;
    *owned.ReleaseAndGetAddressOf() = object;
    return owned;
}

// A new handler of `Interface` (identified by `iid`) running `function`, owned by the
// returned pointer; WebView2 takes its own reference when it keeps it.
template <class Interface, class Function>
ComPtr<Interface> handler(const IID& iid, Function&& function) {
    return adopt<Interface>(new Handler<Interface>(iid, std::forward<Function>(function)));
}

// The interface `iid` of `object`, or null when it does not offer it (an older runtime).
template <class Interface, class From>
ComPtr<Interface> query(const ComPtr<From>& object, const IID& iid) {
    ComPtr<Interface> found;
    if (object && FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(found.GetAddressOf())))) found.Reset();
    return found;
}

// UTF-8 <-> UTF-16 for the Win32 and WebView2 calls; invalid input is replaced, not refused.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// A string WebView2 allocated with CoTaskMemAlloc, as UTF-8, freed here.
std::string take_string(LPWSTR text);

// The system's text for `hr` followed by its code: "The system cannot find the file
// specified. (HRESULT 0x80070002)".
std::string hresult_text(HRESULT hr);
Error hresult_error(std::string_view what, HRESULT hr);

}  // namespace velmora::shell::win
