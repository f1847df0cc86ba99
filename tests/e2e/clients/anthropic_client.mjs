// Drives the proxy's Messages API with the official @anthropic-ai/sdk package, as an
// assistant would. Usage: node anthropic_client.mjs <scenario> <baseURL> <apiKey> <model>
// Prints one JSON document on stdout: {"request": <params sent>, "result": <what the SDK gave>}.
// Exit status 1 when the SDK threw where the scenario did not expect it; the printed document
// then carries "failure" with the error's fields instead.
import Anthropic from '@anthropic-ai/sdk';

const WEATHER_TOOL = {
  name: 'get_weather',
  description: 'Current weather for a city',
  input_schema: {
    type: 'object',
    properties: { city: { type: 'string' }, unit: { type: 'string', enum: ['c', 'f'] } },
    required: ['city'],
  },
};

function errorFields(err) {
  return {
    name: err?.constructor?.name ?? typeof err,
    message: String(err?.message ?? err),
    isApiError: err instanceof Anthropic.APIError,
    isAuthenticationError: err instanceof Anthropic.AuthenticationError,
    isBadRequestError: err instanceof Anthropic.BadRequestError,
    isRateLimitError: err instanceof Anthropic.RateLimitError,
    isPermissionDeniedError: err instanceof Anthropic.PermissionDeniedError,
    status: err?.status ?? null,
    type: err?.error?.error?.type ?? null,
    errorMessage: err?.error?.error?.message ?? null,
  };
}

const scenarios = {
  async create(client, model) {
    const request = {
      model,
      max_tokens: 64,
      system: 'Answer briefly.',
      messages: [{ role: 'user', content: 'Say hello to the proxy' }],
      temperature: 0.25,
    };
    const { data, response } = await client.messages.create(request).withResponse();
    return {
      request,
      result: {
        status: response.status,
        id: data.id,
        type: data.type,
        role: data.role,
        content: data.content,
        stop_reason: data.stop_reason,
        usage: data.usage,
      },
    };
  },

  async stream_text(client, model) {
    const request = { model, max_tokens: 64, messages: [{ role: 'user', content: 'Count to three, slowly' }] };
    const stream = client.messages.stream(request);
    const pieces = [];
    const events = [];
    stream.on('text', (text) => pieces.push(text));
    stream.on('streamEvent', (event) => events.push(event.type));
    const message = await stream.finalMessage();
    return {
      request: { ...request, stream: true },
      result: { pieces, events, content: message.content, stop_reason: message.stop_reason, usage: message.usage },
    };
  },

  async stream_tool(client, model) {
    const request = {
      model,
      max_tokens: 128,
      messages: [{ role: 'user', content: 'What is the weather in Oslo?' }],
      tools: [WEATHER_TOOL],
      tool_choice: { type: 'tool', name: 'get_weather' },
    };
    const message = await client.messages.stream(request).finalMessage();
    return {
      request: { ...request, stream: true },
      result: { content: message.content, stop_reason: message.stop_reason, usage: message.usage },
    };
  },

  async tool_followup(client, model) {
    const request = {
      model,
      max_tokens: 64,
      tools: [WEATHER_TOOL],
      messages: [
        { role: 'user', content: 'What is the weather in Oslo?' },
        {
          role: 'assistant',
          content: [
            { type: 'text', text: 'Let me look.' },
            { type: 'tool_use', id: 'toolu_01', name: 'get_weather', input: { city: 'Oslo', unit: 'c' } },
          ],
        },
        {
          role: 'user',
          content: [
            {
              type: 'tool_result',
              tool_use_id: 'toolu_01',
              is_error: true,
              content: [{ type: 'text', text: 'weather service down' }],
            },
            { type: 'text', text: 'Try to guess then.' },
          ],
        },
      ],
    };
    const message = await client.messages.create(request);
    return { request, result: { content: message.content, stop_reason: message.stop_reason, usage: message.usage } };
  },

  async count_tokens(client, model) {
    const request = {
      model,
      system: 'You are terse.',
      messages: [{ role: 'user', content: 'How many tokens is this?' }],
      tools: [WEATHER_TOOL],
    };
    const counted = await client.messages.countTokens(request);
    return { request, result: counted };
  },

  async error(client, model) {
    const request = { model, max_tokens: 16, messages: [{ role: 'user', content: 'hello' }] };
    try {
      const data = await client.messages.create(request);
      return { request, result: { threw: false, data } };
    } catch (err) {
      if (!(err instanceof Anthropic.APIError) || err instanceof Anthropic.APIConnectionError) throw err;
      return { request, result: { threw: true, ...errorFields(err) } };
    }
  },
};

async function main() {
  const [scenario, baseURL, apiKey, model] = process.argv.slice(2);
  const run = scenarios[scenario];
  if (!run || !baseURL || apiKey === undefined || !model) {
    console.error(`usage: node anthropic_client.mjs <${Object.keys(scenarios).join('|')}> <baseURL> <apiKey> <model>`);
    process.exit(2);
  }
  // No retries: every request the proxy sees must be one the test planned.
  const client = new Anthropic({ baseURL, apiKey, maxRetries: 0, timeout: 15_000 });
  try {
    process.stdout.write(JSON.stringify(await run(client, model)) + '\n');
  } catch (err) {
    process.stdout.write(JSON.stringify({ failure: errorFields(err) }) + '\n');
    process.exitCode = 1;
  }
}

await main();
