// SessionImpl: the editing commands of the window (included by
// session-impl.hh). They come with the command issues; until then they do
// nothing, as a command whose action is disabled does.
#pragma once

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::resolve_error(std::string_view) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::report_error(std::string_view) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::raise_node() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::create_neuron(std::string&&) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::rename_neuron(std::string&&) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::remove_neuron() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_extend() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_branch() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_attach(std::int32_t) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_end() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_end_as(std::string&&) {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_delete() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_examine() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::view_refresh() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::update_details() {}
template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::tracing_connect() {}

}  // namespace tulk::fix
